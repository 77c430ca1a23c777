#include "peers/RtcpReader.h"

#include "base/Log.h"

#include <bit>
#include <climits>
#include <chrono>
#include <cstring>

namespace tz {

namespace {

uint32_t read32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

constexpr uint32_t kMaxRoundTrip = 0xA0000; // 10 s in 1/65536 s
// The scratch list keeps this much between compounds; a longer one was a rare large
// feedback (or a hostile one), whose memory goes back.
constexpr size_t kKeptFeedbackCapacity = 1024;
constexpr int64_t kOverLimitLogMs = 60000;

} // namespace

RtcpReader::RtcpReader(uint32_t ssrc, std::function<uint64_t()> ntpNow)
    : ssrc_(ssrc), ntpNow_(std::move(ntpNow)) {
    feedback_.reserve(kKeptFeedbackCapacity);
}

void RtcpReader::setLogName(std::string peerId, const IClock& clock) {
    logName_ = std::move(peerId);
    clock_ = &clock;
}

void RtcpReader::noteOverLimit(size_t statuses) {
    ++overSinceLog_;
    if (!clock_) return;
    const int64_t now = clock_->ticksNow();
    if (loggedAt_ != 0 && now - loggedAt_ < clock_->msToTicks(kOverLimitLogMs)) return;
    logFormat("Peer {}: retorno de transporte acima do limite descartado ({} pacotes relatados; limites: {} por "
              "retorno, {} por RTCP composto; {} desde a última linha)",
              logName_, statuses, kMaxFeedbackStatuses, kMaxCompoundStatuses, overSinceLog_);
    loggedAt_ = now;
    overSinceLog_ = 0;
}

uint64_t RtcpReader::wallClockNtp() {
    using namespace std::chrono;
    constexpr uint64_t kNtpToUnixSeconds = 2208988800ull;
    const auto sinceEpoch = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    const uint64_t ns = sinceEpoch > 0 ? uint64_t(sinceEpoch) : 0;
    const uint64_t seconds = ns / 1'000'000'000ull + kNtpToUnixSeconds;
    // The remainder is below 2^30, so shifting it by 32 stays within 64 bits; half a second gives
    // 0x80000000.
    const uint64_t fraction = ((ns % 1'000'000'000ull) << 32) / 1'000'000'000ull;
    return seconds << 32 | fraction;
}

RtcpReader::Snapshot RtcpReader::snapshot() const {
    std::lock_guard lock(mutex_);
    return state_;
}

void RtcpReader::incoming(rtc::message_vector& messages, const rtc::message_callback&) {
    for (const auto& message : messages) {
        if (!message || message->type != rtc::Message::Control) continue;
        readCompound(reinterpret_cast<const uint8_t*>(message->data()), message->size());
    }
}

void RtcpReader::readCompound(const uint8_t* data, size_t size) {
    bool haveBlock = false;
    uint8_t fraction = 0;
    int32_t cumulative = 0;
    uint32_t sequence = 0, jitter = 0, lastSr = 0, delay = 0;
    bool haveRemb = false;
    int64_t remb = 0;
    uint64_t nacked = 0;
    uint64_t feedbacks = 0;
    uint64_t overLimit = 0;
    feedback_.clear();

    size_t offset = 0;
    while (size - offset >= 4) {
        const uint8_t* p = data + offset;
        if ((p[0] >> 6) != 2) break;
        const size_t length = (size_t(uint16_t(p[2] << 8 | p[3])) + 1) * 4;
        if (length > size - offset) break;
        const uint8_t type = p[1];
        const uint8_t count = p[0] & 0x1F;

        if ((type == 200 || type == 201) && count != 0) {
            const size_t first = type == 200 ? 28 : 8;
            for (size_t i = 0; i < count; ++i) {
                const size_t at = first + 24 * i;
                if (at + 24 > length) break;
                const uint8_t* b = p + at;
                if (read32(b) != ssrc_) continue;
                if (!haveBlock) {
                    fraction = b[4];
                    const uint32_t lost = uint32_t(b[5]) << 16 | uint32_t(b[6]) << 8 | b[7];
                    cumulative = (lost & 0x800000) ? 0 : int32_t(lost);
                    sequence = read32(b + 8);
                }
                jitter = read32(b + 12);
                lastSr = read32(b + 16);
                delay = read32(b + 20);
                haveBlock = true;
            }
        } else if (type == 205 && count == 1 && length >= 12 && read32(p + 8) == ssrc_) {
            for (size_t at = 12; at + 4 <= length; at += 4) {
                const uint16_t mask = uint16_t(p[at + 2] << 8 | p[at + 3]);
                nacked += 1 + uint64_t(std::popcount(mask));
            }
        } else if (type == 205 && count == 15) {
            // Transport feedback covers the connection's packets, whatever stream they
            // belong to; only our video carries the sequence numbers.
            // The packet count is checked before anything is read past the header.
            const size_t statuses = length >= 16 ? size_t(p[14]) << 8 | p[15] : 0;
            if (statuses > kMaxFeedbackStatuses || feedback_.size() + statuses > kMaxCompoundStatuses) {
                ++overLimit;
                noteOverLimit(statuses);
            } else {
                TransportFeedbackHeader header;
                if (parseTransportFeedback(p, length, header, feedback_)) ++feedbacks;
            }
        } else if (type == 206 && count == 15 && length >= 20 && std::memcmp(p + 12, "REMB", 4) == 0) {
            const uint8_t n = p[16];
            bool applies = n == 0;
            for (size_t i = 0; i < n && !applies; ++i) {
                const size_t at = 20 + 4 * i;
                if (at + 4 > length) break;
                applies = read32(p + at) == ssrc_;
            }
            if (applies) {
                const uint8_t exponent = p[17] >> 2;
                const uint64_t mantissa = uint64_t(p[17] & 3) << 16 | uint64_t(p[18]) << 8 | p[19];
                // Beyond exponent 46, or past the signed range, the value cannot be kept.
                const uint64_t value = exponent > 46 ? 0 : mantissa << exponent;
                remb = exponent > 46 || value > uint64_t(INT64_MAX) ? -1 : int64_t(value);
                haveRemb = true;
            }
        }
        offset += length;
    }

    bool validRoundTrip = false;
    double roundTripMs = 0;
    if (haveBlock && lastSr != 0) {
        const uint32_t middle = uint32_t(ntpNow_() >> 16);
        const uint32_t rtt = middle - lastSr - delay;
        if (rtt <= kMaxRoundTrip) {
            validRoundTrip = true;
            roundTripMs = double(rtt) * 1000.0 / 65536.0;
        }
    }

    if (estimator_ && !feedback_.empty()) estimator_->onTransportFeedback(feedback_);
    if (feedback_.capacity() > kKeptFeedbackCapacity) {
        std::vector<FeedbackPacket>().swap(feedback_);
        feedback_.reserve(kKeptFeedbackCapacity);
    }
    if (!haveBlock && !haveRemb && nacked == 0 && feedbacks == 0 && overLimit == 0) return;
    if (estimator_) {
        // NACKs first: they are about packets older than the report's interval end.
        if (nacked != 0) estimator_->onNacks(nacked);
        if (haveRemb && remb >= 0) estimator_->onRemb(uint64_t(remb));
        if (haveBlock)
            estimator_->onReport(fraction, validRoundTrip ? std::optional<double>(roundTripMs) : std::nullopt,
                                 RateEstimator::ReportCounts{sequence, cumulative});
    }
    std::lock_guard lock(mutex_);
    if (haveBlock) {
        ++state_.reportCount;
        state_.fractionLost = fraction;
        state_.cumulativeLost = cumulative;
        state_.extendedHighestSequence = sequence;
        state_.jitter = jitter;
        state_.lastSr = lastSr;
        state_.delaySinceLastSr = delay;
        state_.hasReport = true;
    }
    if (validRoundTrip) {
        state_.roundTripMs = roundTripMs;
        state_.hasRoundTrip = true;
    }
    if (haveRemb) {
        state_.remb = remb;
        state_.hasRemb = true;
    }
    state_.nackedPackets += nacked;
    state_.transportFeedbacks += feedbacks;
    state_.feedbacksOverLimit += overLimit;
}

} // namespace tz
