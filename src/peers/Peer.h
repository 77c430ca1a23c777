#pragma once
// One viewer's connection and what the sender knows about it.
#include "peers/ByteCounter.h"
#include "peers/CodecPacketizer.h"
#include "peers/PacedSender.h"
#include "peers/RateEstimator.h"
#include "peers/RtcpReader.h"

#include <rtc/rtc.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tz {

struct Peer {
    Peer(std::string id_, std::string name_) : id(std::move(id_)), name(std::move(name_)) {}

    const std::string id;
    const std::string name;

    std::shared_ptr<rtc::PeerConnection> connection;
    std::shared_ptr<rtc::Track> videoTrack;
    std::shared_ptr<rtc::RtpPacketizationConfig> videoConfig;
    std::shared_ptr<CodecPacketizer> packetizer;
    std::shared_ptr<ByteCounter> videoBytes;
    std::shared_ptr<RtcpReader> rtcpReader;
    std::shared_ptr<RateEstimator> estimator; // what the viewer's path carries
    std::shared_ptr<PacingHandler> pacing;     // spreads its video packets at that rate
    std::shared_ptr<rtc::Track> audioTrack;
    std::shared_ptr<rtc::RtpPacketizationConfig> audioConfig;
    std::shared_ptr<ByteCounter> audioBytes;
    bool av1Offered = false; // fixed at creation

    std::atomic<bool> active{true};
    std::atomic<bool> videoOpen{false};
    std::atomic<bool> audioOpen{false};
    std::atomic<bool> wantsSound{false};
    std::atomic<bool> connected{false};
    std::atomic<bool> failed{false};
    std::atomic<bool> negotiated{false};
    std::atomic<bool> av1Accepted{false};
    // The answer kept 96 or 97; false when it kept only 98 (Constrained Baseline).
    std::atomic<bool> h264HighAccepted{false};

    // Routing (TrackId values, -1 none). `wish`: 0 high, 1 low, 2 off, -1 none yet;
    // `networkCap`: 0 none, 1 relayed route, 2 network loss.
    std::atomic<int32_t> wish{-1};
    std::atomic<int32_t> screenHeight{0};
    std::atomic<int32_t> networkCap{0};
    std::atomic<int32_t> routedTrack{-1};
    std::atomic<int32_t> sendingTrack{-1}; // the capture thread and the track-open callback write it

    // Written only by the statistics pass (GUI thread).
    struct StatsState {
        int32_t lastLoggedTrack = -1;
        bool routeLogged = false;
        uint64_t lastVideoBytes = 0;
        uint64_t lastAudioBytes = 0;
        int64_t lastPassTime = 0; // clock ticks, 0 = no pass yet
        uint64_t lastVideoPackets = 0;
        uint64_t lastNackTotal = 0;
        std::optional<double> nackLoss;
        bool haveReport = false;
        int32_t reportCumulativeLost = 0;
        uint32_t reportHighestSequence = 0;
        uint64_t lastReportCount = 0;
        std::optional<double> reportLoss;
    } stats;
};

// One viewer's measurements of the last second.
struct PeerStats {
    std::string id;
    std::string name;
    int32_t state = 0; // 0 connecting, 1 connected (at least once), 2 failed
    bool viaTurn = false;
    std::optional<int32_t> wish;
    int32_t networkCap = 0;
    std::optional<int32_t> routedTrack;
    std::optional<int32_t> sendingTrack;
    double videoKbps = 0;
    double audioKbps = 0;
    bool wantsSound = false;
    std::optional<double> nackLossPercent;
    bool nackLossFresh = false;
    std::optional<double> reportLossPercent;
    std::optional<double> rembKbps;
    std::optional<double> rttMs;
    // The path estimate, why it last moved, the pacing rate and the longest wait in
    // the pacer (absent before the connection sends).
    std::optional<uint32_t> pathKbps;
    RateEstimator::Change pathChange = RateEstimator::Change::Start;
    uint32_t pacingKbps = 0;
    int64_t pacingWaitMs = 0;
};

} // namespace tz
