#include "broadcast/TrackPolicy.h"

#include <fmt/format.h>

#include <algorithm>

namespace tz {

uint32_t updateNetworkRecord(NetworkRecord& r, std::optional<double> loss, bool viaTurn) {
    if (loss) {
        if (*loss > 5.0) {
            ++r.badSeconds;
            r.goodSeconds = 0;
        } else {
            r.badSeconds = 0;
            r.goodSeconds = *loss < 1.0 ? r.goodSeconds + 1 : 0;
        }
        if (!r.limited) {
            r.sinceRelease = std::min(r.sinceRelease + 1, 60u);
            if (r.badSeconds >= 3) {
                r.limited = true;
                r.returnDelay = (r.limitedBefore && r.sinceRelease < 60)
                                    ? std::min(r.returnDelay * 2, 160u)
                                    : 10;
                r.goodSeconds = 0;
            }
        } else if (r.goodSeconds >= r.returnDelay) {
            r.limited = false;
            r.limitedBefore = true;
            r.sinceRelease = 0;
            r.badSeconds = 0;
        }
    }
    if (viaTurn) return CapTurn;
    return r.limited ? CapLoss : CapNone;
}

std::string networkCapText(uint32_t cap, uint32_t returnDelay) {
    switch (cap) {
    case CapTurn: return "pelo TURN: no máximo a trilha Baixa";
    case CapLoss:
        return fmt::format(
            "com perda alta: no máximo a trilha Baixa; volta depois de {} s com pouca perda",
            returnDelay);
    default: return "sem limite";
    }
}

int lowTierFor(uint32_t largest, const EncoderConfig& high, uint32_t budget, uint64_t lowViewers) {
    const EncoderConfig& t1 = kLowTiers[1];
    const bool tallEnough = double(largest) > 1.2 * kLowTiers[0].height;
    const bool lighterThanHigh = t1.height < high.height || t1.fps < high.fps;
    const bool affordable = double(budget) >= double(t1.bitrateKbps) * double(lowViewers) * kBudgetHeadroom;
    return tallEnough && lighterThanHigh && affordable ? 1 : 0;
}

void LowTierDecision::decide(int64_t nowMs, uint32_t largest, const EncoderConfig& high,
                             uint32_t budget, uint64_t lowViewers,
                             const std::function<void(int)>& apply) {
    const int result = lowTierFor(largest, high, budget, lowViewers);
    std::lock_guard lock(mutex_);
    if (result >= chosen_) {
        chosen_ = result;
        pendingSinceMs_ = -1;
    } else if (pendingSinceMs_ < 0) {
        pendingSinceMs_ = nowMs;
    } else if (nowMs - pendingSinceMs_ >= 10'000) {
        chosen_ = result;
        pendingSinceMs_ = -1;
    }
    if (chosen_ != applied_.load()) {
        applied_ = chosen_;
        if (apply) apply(chosen_);
    }
}

void LowTierDecision::reset() {
    std::lock_guard lock(mutex_);
    chosen_ = 0;
    pendingSinceMs_ = -1;
    applied_ = 0;
}

} // namespace tz
