/*
 * Two handlers that work on a track's outgoing batches: one tallies them without altering them,
 * the other removes messages at random for a limited time.
 */
#include "peers/ByteCounter.h"
#include "peers/LossSimulator.h"

namespace tz {

void ByteCounter::outgoing(rtc::message_vector& messages, const rtc::message_callback&) {
    uint64_t total = 0;
    uint64_t rtp = 0;
    for (const auto& message : messages) {
        if (!message) continue;
        total += message->size();
        if (message->type != rtc::Message::Control) ++rtp;
    }
    // Added once per batch; relaxed order means a reader may see the new bytes before the new
    // packet count.
    bytes.fetch_add(total, std::memory_order_relaxed);
    packets.fetch_add(rtp, std::memory_order_relaxed);
}

LossSimulator::LossSimulator(double percent, int32_t seconds, const IClock& clock)
    : clock_(clock), dropProbability_(percent / 100.0),
      windowTicks_(int64_t(seconds) * clock.ticksPerSecond()) {}

void LossSimulator::outgoing(rtc::message_vector& messages, const rtc::message_callback&) {
    const int64_t now = clock_.ticksNow();
    // The window opens with the first batch, not at construction.
    if (start_ == 0) start_ = now;
    if (now - start_ > windowTicks_) return;
    // Compact in place, keeping the order; one draw per RTP packet, in batch order.
    size_t kept = 0;
    // At 5 percent, a batch of RTP, RTCP, RTP with draws 0.03 and 0.5 loses the first and keeps
    // two.
    for (size_t i = 0; i < messages.size(); ++i) {
        const bool control = messages[i] && messages[i]->type == rtc::Message::Control;
        if (!control && distribution_(generator_) < dropProbability_) continue;
        if (kept != i) messages[kept] = std::move(messages[i]);
        ++kept;
    }
    messages.resize(kept);
}

} // namespace tz
