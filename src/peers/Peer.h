#pragma once
// One viewer's connection and what the sender knows about it.
#include "congestion/PacedSender.h"
#include "congestion/RateEstimator.h"
#include "peers/ByteCounter.h"
#include "peers/CodecPacketizer.h"
#include "peers/PeerStats.h"
#include "peers/RtcpReader.h"
#include "video/EncoderTypes.h"

#include <rtc/rtc.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tz {

struct Peer {
    Peer(std::string id_, std::string name_, bool av1Offered_)
        : id(std::move(id_)), name(std::move(name_)), av1Offered(av1Offered_) {}

    const std::string id;
    const std::string name;
    const bool av1Offered; // the offer had AV1

    // Made by PeerManager::createPeer before the peer is shared; read-only after.
    std::shared_ptr<rtc::PeerConnection> connection;
    std::shared_ptr<rtc::Track> videoTrack;
    std::shared_ptr<rtc::RtpPacketizationConfig> videoConfig;
    std::shared_ptr<CodecPacketizer> packetizer;
    std::shared_ptr<ByteCounter> videoBytes;
    std::shared_ptr<RtcpReader> rtcpReader;
    std::shared_ptr<RateEstimator> estimator; // what the viewer's path carries
    PathCollapse collapse;                     // the path's rate from one tick to the next (GUI thread)
    std::atomic<int64_t> drainKeyFrameAt{0};   // ticks of the key frame asked when a full queue drained
    std::shared_ptr<PacingHandler> pacing;     // spreads its video packets at that rate
    std::shared_ptr<rtc::Track> audioTrack;
    std::shared_ptr<rtc::RtpPacketizationConfig> audioConfig;
    std::shared_ptr<ByteCounter> audioBytes;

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

    // Routing. No wish before the viewer's first "q"; no track while it is sent none.
    std::atomic<std::optional<ViewerQuality>> wish{};
    std::atomic<int32_t> screenHeight{0};
    std::atomic<NetworkCap> networkCap{NetworkCap::None};
    std::atomic<std::optional<TrackId>> routedTrack{};
    std::atomic<std::optional<TrackId>> sendingTrack{}; // the capture thread and the track-open callback write it

    // "address port" of each relayed candidate the viewer sent (signaling thread writes,
    // the statistics pass reads). libdatachannel's ICE agent keeps calling a pair's remote
    // candidate peer-reflexive when it first heard from it before the viewer's relayed
    // candidate for that same address arrived; this tells such a pair for the relay it is.
    std::mutex relayedMutex;
    std::vector<std::string> relayedRemotes;

    // Remote candidates handed to the connection, the answer's and trickled ones together:
    // each may cost the library an ICE pair to check, and a name a resolver thread.
    std::atomic<uint32_t> remoteCandidates{0};
    std::atomic<bool> candidateLimitLogged{false};

    // Written only by the statistics pass (GUI thread).
    struct StatsState {
        std::optional<TrackId> lastLoggedTrack;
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

} // namespace tz
