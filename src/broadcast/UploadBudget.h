#pragma once
// How the user's upload budget is shared: the sound's listeners first, 8 % kept free,
// the low-track viewers next, and the high track's viewers share the rest. Inline, so
// that the idle window's estimate follows the very rule the Broadcast applies.
#include <algorithm>
#include <cstdint>

namespace tz {

// Kbit/s each sound listener costs.
inline constexpr uint32_t kSoundKbpsPerListener = 116;
// The budget the video may fill is the budget divided by this: 8 % stays free.
inline constexpr double kBudgetHeadroom = 1.08;
// The high track never drops below this (or the preset's bitrate, when that is lower).
inline constexpr uint32_t kHighTrackFloorKbps = 1500;

// The upload budget left after the sound.
inline uint32_t budgetWithoutSound(uint32_t budgetKbps, uint64_t listeners) {
    const uint64_t sound = kSoundKbpsPerListener * listeners;
    return sound >= budgetKbps ? 0 : uint32_t(budgetKbps - sound);
}

// The high track's bitrate: the preset's when nobody watches it, otherwise the
// budget share left after the low-track viewers, between min(P, 1500) and P.
inline uint32_t highTrackBitrate(uint32_t presetKbps, uint64_t highViewers, uint64_t lowViewers,
                                 uint32_t lowTierKbps, uint32_t budgetNoSound) {
    if (highViewers == 0) return presetKbps;
    const double x = (double(budgetNoSound) / kBudgetHeadroom - double(lowViewers) * lowTierKbps) /
                     double(highViewers);
    const uint32_t floor = std::min(presetKbps, kHighTrackFloorKbps);
    if (x <= double(floor)) return floor;
    return uint32_t(std::min<double>(presetKbps, double(uint64_t(x))));
}

} // namespace tz
