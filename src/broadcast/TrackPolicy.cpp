/*
 * Turns measurements into track decisions: a viewer's loss and path move its holds, the resulting
 * cap and the viewer's wish pick its track, and the narrowest path and the budget set the low
 * track's size. No clock is read here: the holds and the encoder fill count calls, so they must be
 * stepped once a second, while the size and tier rules take the caller's time in milliseconds.
 * Only the tier decision locks; callers must serialize access to the other state themselves.
 */
#include "broadcast/TrackPolicy.h"

#include <fmt/format.h>

#include <algorithm>

namespace tz {

std::optional<TrackId> routeViewer(const RouteInputs& viewer) {
    if (viewer.wish == ViewerQuality::Off) return std::nullopt;
    const bool low = viewer.wish == ViewerQuality::Low || viewer.cap != NetworkCap::None;
    const TrackId wanted = low ? TrackId::Low : TrackId::High;
    const TrackId other = low ? TrackId::High : TrackId::Low;
    // Availability outranks the cap: a viewer limited to the low track still gets the high one
    // while only that is available.
    if (!viewer.available[size_t(wanted)] && viewer.available[size_t(other)]) return other;
    return wanted;
}

// A second that is neither bad nor good clears both runs. The path rule can report one second as
// both, so each change of state also clears the run that would undo it; otherwise good seconds
// counted before the hold could release it at once.
bool LowTrackHold::step(bool bad, bool good) {
    badSeconds = bad ? badSeconds + 1 : 0;
    goodSeconds = good ? goodSeconds + 1 : 0;
    if (!held) {
        sinceRelease = std::min(sinceRelease + 1, 60u);
        if (badSeconds >= 3) {
            held = true;
            // Holds that each follow a release by under 60 s wait 10, 20, 40, 80, then 160 s; a
            // calmer spell starts again at 10.
            returnDelay = heldBefore && sinceRelease < 60 ? std::min(returnDelay * 2, 160u) : 10;
            goodSeconds = 0;
        }
    } else if (goodSeconds >= returnDelay) {
        held = false;
        heldBefore = true;
        sinceRelease = 0;
        badSeconds = 0;
    }
    return held;
}

NetworkCap updateNetworkRecord(NetworkRecord& r, std::optional<double> loss, bool viaTurn) {
    // Loss is counted even for a TURN viewer, so the hold is up to date if it leaves the relay.
    // Exactly 5 % is not yet bad.
    if (loss) r.loss.step(*loss > 5.0, *loss < 1.0);
    if (viaTurn) return NetworkCap::Turn;
    return r.loss.held ? NetworkCap::Loss : NetworkCap::None;
}

bool updatePathHold(LowTrackHold& hold, std::optional<uint32_t> path, uint32_t widestOther, uint32_t lowKbps,
                    uint32_t highFloorKbps) {
    if (!path) return hold.held;
    // Widened to 64 bits so the products cannot overflow. With the widest other at 2000, a path of
    // 900 is bad (1800 < 2000); with a low rate of 500, good starts at 450.
    return hold.step((widestOther != 0 && uint64_t(*path) * 2 < widestOther) || *path < highFloorKbps,
                     uint64_t(*path) * 10 >= uint64_t(lowKbps) * 9);
}

uint32_t highTrackFloorKbps(const EncoderConfig& high) {
    return uint32_t(double(high.width) * high.height * std::min(high.fps, kLeastDegradedFps) * 0.012 / 1000.0);
}

EncoderConfig lowTrackFormat(int tier, int thinLevel, uint32_t kbps) {
    EncoderConfig format = kLowTiers[size_t(tier)];
    // Level 0 keeps the tier's size; level 1 is the first entry of the thin sizes. Everything but
    // size and rate stays the tier's.
    if (thinLevel > 0) {
        const ThinLowSize& thin = kThinLowSizes[size_t(thinLevel - 1)];
        format.width = thin.width;
        format.height = thin.height;
    }
    format.bitrateKbps = kbps;
    return format;
}

namespace {

// The least a path must carry for the low track at `level` of `tier`.
uint32_t thinFloorKbps(int level, int tier) {
    return level == 0 ? kLowTierFloorKbps[size_t(tier)] : kThinLowSizes[size_t(level - 1)].floorKbps;
}

constexpr int kThinLevels = int(kThinLowSizes.size());
constexpr int64_t kThinDownMs = 3000, kThinUpMs = 10'000;

} // namespace

int ThinLowSizeRule::step(int64_t nowMs, std::optional<uint32_t> pathKbps, int tier) {
    // Zero means unknown here, not a dead path; it also drops both waits.
    if (!pathKbps || *pathKbps == 0) {
        *this = ThinLowSizeRule{};
        return level_;
    }
    const uint32_t path = *pathKbps;
    // Further down: under the current size's floor.
    if (level_ < kThinLevels && path < thinFloorKbps(level_, tier)) {
        if (downSinceMs_ < 0) downSinceMs_ = nowMs;
        if (nowMs - downSinceMs_ >= kThinDownMs) {
            ++level_;
            // Each level needs its own full wait. At tier 1 a path of 100 falls below 600 and goes
            // to level 1 after 3 s, then below 150 and to level 2 after at least 3 s more.
            downSinceMs_ = upSinceMs_ = -1;
        }
        return level_;
    }
    downSinceMs_ = -1;
    // Up: carrying half again the larger size's floor.
    if (level_ > 0 && double(path) >= 1.5 * thinFloorKbps(level_ - 1, tier)) {
        if (upSinceMs_ < 0) upSinceMs_ = nowMs;
        if (nowMs - upSinceMs_ >= kThinUpMs) {
            --level_;
            upSinceMs_ = -1;
        }
    } else {
        // A path between the floor and 1.5 times the larger floor holds the level and restarts the
        // wait upwards.
        upSinceMs_ = -1;
    }
    return level_;
}

void EncoderFill::onSecond(double sentKbps, uint32_t targetKbps) {
    if (sentKbps <= 0 || targetKbps == 0) return; // nothing sent: nothing learnt
    const double ratio = sentKbps / targetKbps;
    if (ratio > 1.0) {
        factor_ = std::max(1.0, factor_ / ratio);
    } else if (ratio < 0.9) {
        // Aims at 95 % of the target, inside the band from 90 to 100 % where nothing moves.
        // Sending 800 of 1000 at factor 1 wants 1.1875 and moves to about 1.094.
        const double wanted = factor_ * 0.95 / ratio;
        factor_ = std::min(kMaxFactor, factor_ + (wanted - factor_) / 2);
    }
}

std::string networkCapText(NetworkCap cap, uint32_t returnDelay) {
    switch (cap) {
    case NetworkCap::Turn: return "pelo TURN: no máximo a trilha Baixa";
    case NetworkCap::Loss:
        return fmt::format(
            "com perda alta: no máximo a trilha Baixa; volta depois de {} s com pouca perda",
            returnDelay);
    case NetworkCap::Path:
        return fmt::format(
            "com caminho estreito: no máximo a trilha Baixa; volta depois de {} s com folga", returnDelay);
    case NetworkCap::None: break;
    }
    return "sem limite";
}

int lowTierFor(uint32_t largest, const EncoderConfig& high, uint32_t budget, uint64_t lowViewers) {
    const EncoderConfig& t1 = kLowTiers[1];
    const bool tallEnough = double(largest) > 1.2 * kLowTiers[0].height;
    const bool lighterThanHigh = t1.height < high.height || t1.fps < high.fps;
    // With no viewers on the low track the cost is zero, so any budget affords tier 1.
    const bool affordable = double(budget) >= double(t1.bitrateKbps) * double(lowViewers) * kBudgetHeadroom;
    return tallEnough && lighterThanHigh && affordable ? 1 : 0;
}

void LowTierDecision::decide(int64_t nowMs, uint32_t largest, const EncoderConfig& high,
                             uint32_t budget, uint64_t lowViewers,
                             const std::function<void(int, int)>& apply) {
    const int result = lowTierFor(largest, high, budget, lowViewers);
    std::lock_guard lock(mutex_);
    // A result that recovers before the 10 s are over cancels the pending downgrade.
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
        // The mutex is not recursive: `apply` must not call back into decide, setThinLevel or
        // reset, or it deadlocks. Reading applied() is fine, as it takes no lock.
        if (apply) apply(chosen_, thinLevel_.load());
    }
}

void LowTierDecision::setThinLevel(int level, const std::function<void(int, int)>& apply) {
    std::lock_guard lock(mutex_);
    // The level is stored even without an `apply`, and the next tier change passes it on.
    if (thinLevel_.exchange(level) != level && apply) apply(applied_.load(), level);
}

// Posts nothing: a later decision for tier 0 counts as already applied, so the track must itself
// start at tier 0 in its own size.
void LowTierDecision::reset() {
    std::lock_guard lock(mutex_);
    chosen_ = 0;
    pendingSinceMs_ = -1;
    applied_ = 0;
    thinLevel_ = 0;
}

} // namespace tz
