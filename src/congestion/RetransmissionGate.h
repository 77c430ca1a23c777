#pragma once
// Keeps a viewer's retransmissions to those that can still help. It sits in the video
// chain right after the NACK responder (rtc::RtcpNackResponder resends every packet a
// NACK lists that it still holds), so it sees the viewer's NACKs first and takes out of
// them the packets that
// - left more than `maxAgeMs` ago: Chromium takes a packet far behind the newest for a
//   restarted stream and counts everything between as lost, and a frame that old is
//   past showing anyway;
// - were resent less than `repeatMs` ago, plus how long packets now queue on the path
//   when that is known: the resent copy may still be on its way;
// - would take the resent bytes over `share` of the path's rate (a token bucket of half
//   a second): after a link shrank, resending all a full queue lost only fills it again.
// The NACKs as they arrived reach the handlers behind it (the RTCP reader counts them).
#include "base/Clock.h"

#include <rtc/rtc.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>

namespace tz {

class RetransmissionGate final : public rtc::MediaHandler {
public:
    struct Settings {
        int64_t maxAgeMs = 1000;
        int64_t repeatMs = 100;
        double share = 0.25;
    };

    // `rateKbps`: the path's current rate for this viewer; `onResend`, when given, hears
    // the sequence number of each packet let through to be resent; `queueMs`, when given,
    // says how long packets now wait in the path's queues.
    RetransmissionGate(const IClock& clock, uint32_t ssrc, std::function<uint32_t()> rateKbps, Settings settings,
                       std::function<void(uint16_t)> onResend = {}, std::function<uint32_t()> queueMs = {});

    void outgoing(rtc::message_vector& messages, const rtc::message_callback& send) override;
    void incoming(rtc::message_vector& messages, const rtc::message_callback& send) override;

private:
    struct Sent {
        uint16_t sequence = 0;
        bool known = false;
        uint32_t bytes = 0;
        int64_t sentAt = 0;
        int64_t resentAt = 0; // 0: never
    };
    // `repeat`: how long after a resend the same packet may go again, in ticks.
    bool mayResendLocked(uint16_t sequence, int64_t now, int64_t repeat);
    // Rewrites one compound in place; false when nothing of it is left.
    bool trimCompound(rtc::binary& compound, int64_t now, int64_t repeat);

    const IClock& clock_;
    const uint32_t ssrc_;
    const std::function<uint32_t()> rateKbps_;
    const Settings settings_;
    const std::function<void(uint16_t)> onResend_;
    const std::function<uint32_t()> queueMs_;
    std::mutex mutex_; // the sending thread notes packets, the network thread reads NACKs
    std::array<Sent, 1024> sent_{};
    double tokens_ = 0; // bytes that may still be resent
    int64_t filledAt_ = 0;
};

} // namespace tz
