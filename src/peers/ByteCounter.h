#pragma once
// Counts what a track sends: every message's bytes, and the RTP packets among them.
#include <rtc/rtc.hpp>

#include <atomic>
#include <cstdint>

namespace tz {

class ByteCounter final : public rtc::MediaHandler {
public:
    void outgoing(rtc::message_vector& messages, const rtc::message_callback& send) override;

    std::atomic<uint64_t> bytes{0};
    std::atomic<uint64_t> packets{0}; // messages that are not RTCP
};

} // namespace tz
