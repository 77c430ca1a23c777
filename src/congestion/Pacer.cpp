#include "congestion/Pacer.h"

#include <algorithm>

namespace tz {

// The level counts bytes x ticks per second, so that filling is exact in integers.
PacingBudget::PacingBudget(const IClock& clock, uint32_t kbps, uint32_t burstBytes)
    : clock_(clock), kbps_(std::max<uint32_t>(1, kbps)),
      burst_(int64_t(std::max<uint32_t>(1, burstBytes)) * clock.ticksPerSecond()), level_(burst_) {}

void PacingBudget::fill(int64_t now) {
    if (filledAt_ == 0 || now <= filledAt_) {
        if (filledAt_ == 0) filledAt_ = now;
        return;
    }
    // A second refills any burst; longer idle spells add nothing more (and cannot overflow).
    const int64_t elapsed = std::min(now - filledAt_, clock_.ticksPerSecond());
    level_ = std::min(burst_, level_ + elapsed * int64_t(kbps_) * 125);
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

void PacingBudget::spend(size_t bytes) { level_ -= int64_t(bytes) * clock_.ticksPerSecond(); }

int64_t PacingBudget::readyAt(int64_t now) {
    fill(now);
    if (level_ >= 0) return now;
    const int64_t perTick = int64_t(kbps_) * 125;
    return now + (-level_ + perTick - 1) / perTick;
}

} // namespace tz
