#pragma once
// Reads what a viewer reports about our video stream: reception report blocks, generic
// NACKs, REMB bandwidth estimates, and the round-trip time that the reports give.
//
// Anyone with the room's link can send us RTCP, so what a compound may cost is bounded:
// a transport feedback that reports more packets than any browser's does, or that would
// take the compound past what the estimate keeps records of, is left out whole (the rest
// of the compound still counts), with a log line a minute per viewer at most.
#include "congestion/RateEstimator.h"
#include "congestion/TransportFeedback.h"

#include <rtc/rtc.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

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
        uint64_t feedbacksOverLimit = 0; // ... and left out for reporting too many packets
    };

    // Packets one transport feedback may report, and all of a compound's together: as
    // many as the estimate keeps records of.
    static constexpr size_t kMaxFeedbackStatuses = tz::kMaxFeedbackStatuses;
    static constexpr size_t kMaxCompoundStatuses = SentPackets::kHeld;

    // `ntpNow` gives the wall-clock time as a 64-bit NTP timestamp.
    explicit RtcpReader(uint32_t ssrc, std::function<uint64_t()> ntpNow = wallClockNtp);

    void incoming(rtc::message_vector& messages, const rtc::message_callback& send) override;

    Snapshot snapshot() const;

    // The viewer's path estimate, fed with every report, NACK and REMB as it arrives.
    // Set before the track opens.
    void setEstimator(std::shared_ptr<RateEstimator> estimator) { estimator_ = std::move(estimator); }

    // Names the viewer in the log line about feedback over the bounds, timed by `clock`
    // (which outlives the reader). Set before the track opens; without it nothing is logged.
    void setLogName(std::string peerId, const IClock& clock);

    static uint64_t wallClockNtp();

private:
    void readCompound(const uint8_t* data, size_t size);
    void noteOverLimit(size_t statuses);

    const uint32_t ssrc_;
    const std::function<uint64_t()> ntpNow_;
    std::shared_ptr<RateEstimator> estimator_;
    std::vector<FeedbackPacket> feedback_; // the network thread's scratch
    // What the log line about feedback over the bounds needs (network thread).
    std::string logName_;
    const IClock* clock_ = nullptr;
    int64_t loggedAt_ = 0; // ticks; 0: never
    uint64_t overSinceLog_ = 0;
    mutable std::mutex mutex_;
    Snapshot state_;
};

} // namespace tz
