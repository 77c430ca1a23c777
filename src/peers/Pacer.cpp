/*
 * A budget in bytes that grows with clock time up to the burst and shrinks by what is spent; it
 * may go below zero, and packets then wait until it is back at zero.
 */
#include "peers/Pacer.h"

#include <algorithm>

namespace tz {

PacingBudget::PacingBudget(const IClock& clock, uint32_t kbps, uint32_t burstBytes)
    : clock_(clock), kbps_(std::max<uint32_t>(1, kbps)), burstBytes_(std::max<uint32_t>(1, burstBytes)),
      level_(burstBytes_) {}

void PacingBudget::fill(int64_t now) {
    if (filledAt_ == 0 || now <= filledAt_) {
        if (filledAt_ == 0) filledAt_ = now;
        return;
    }
    const double seconds = double(now - filledAt_) / double(clock_.ticksPerSecond());
    // One kbps is 125 bytes a second: at 800 kbps, 10 ms earn 1000 bytes.
    level_ = std::min(burstBytes_, level_ + seconds * kbps_ * 125.0);
    filledAt_ = now;
}

void PacingBudget::setRate(uint32_t kbps) {
    // What the old rate earned up to now is kept; the new rate counts from now.
    fill(clock_.ticksNow());
    kbps_ = std::max<uint32_t>(1, kbps);
}

bool PacingBudget::ready(int64_t now) {
    fill(now);
    return level_ >= 0;
}

void PacingBudget::spend(size_t bytes) { level_ -= double(bytes); }

int64_t PacingBudget::readyAt(int64_t now) {
    fill(now);
    if (level_ >= 0) return now;
    const double seconds = -level_ / (kbps_ * 125.0);
    // Rounded up and at least one tick, so the answer lies after now.
    return now + std::max<int64_t>(1, int64_t(seconds * double(clock_.ticksPerSecond()) + 0.999));
}

} // namespace tz
