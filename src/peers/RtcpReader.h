#pragma once
// Reads what a viewer reports about our video stream: reception report blocks, generic
// NACKs, REMB bandwidth estimates, and the round-trip time that the reports give.
#include "congestion/RateEstimator.h"
#include "congestion/TransportFeedback.h"

#include <rtc/rtc.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace tz {

class RtcpReader final : public rtc::MediaHandler {
public:
    struct Snapshot {
        uint8_t fractionLost = 0;
        int32_t cumulativeLost = 0;
        uint32_t extendedHighestSequence = 0;
        uint32_t jitter = 0;
        uint32_t lastSr = 0;
        uint32_t delaySinceLastSr = 0;
        bool hasReport = false;
        uint64_t reportCount = 0;
        uint64_t nackedPackets = 0;
        int64_t remb = 0; // bits per second, -1 when it overflowed
        bool hasRemb = false;
        double roundTripMs = 0;
        bool hasRoundTrip = false;
        uint64_t transportFeedbacks = 0; // transport feedback messages read
    };

    // `ntpNow` gives the wall-clock time as a 64-bit NTP timestamp.
    explicit RtcpReader(uint32_t ssrc, std::function<uint64_t()> ntpNow = wallClockNtp);

    void incoming(rtc::message_vector& messages, const rtc::message_callback& send) override;

    Snapshot snapshot() const;

    // The viewer's path estimate, fed with every report, NACK and REMB as it arrives.
    // Set before the track opens.
    void setEstimator(std::shared_ptr<RateEstimator> estimator) { estimator_ = std::move(estimator); }

    static uint64_t wallClockNtp();

private:
    void readCompound(const uint8_t* data, size_t size);

    const uint32_t ssrc_;
    const std::function<uint64_t()> ntpNow_;
    std::shared_ptr<RateEstimator> estimator_;
    std::vector<FeedbackPacket> feedback_; // the network thread's scratch
    mutable std::mutex mutex_;
    Snapshot state_;
};

} // namespace tz
