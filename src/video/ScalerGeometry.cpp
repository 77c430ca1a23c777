/*
 * Aspect ratios are compared by cross-multiplying in 64 bits, so no fraction is lost and two
 * 32-bit sizes cannot overflow. Results are then lowered to even numbers. A zero input to either
 * fitting function gives an empty result.
 */
#include "video/ScalerGeometry.h"

#include <algorithm>

namespace tz {

namespace {

uint32_t evenAtLeastTwo(uint64_t v) {
    return v < 2 ? 2u : uint32_t(v & ~uint64_t(1));
}

} // namespace

ScaleRect letterboxRect(uint32_t sw, uint32_t sh, uint32_t dw, uint32_t dh) {
    if (sw == 0 || sh == 0 || dw == 0 || dh == 0) return {};
    uint64_t w, h;
    if (uint64_t(sh) * dw < uint64_t(sw) * dh) {
        w = dw;
        h = uint64_t(sh) * dw / sw;
    } else {
        // Height is the limit here: 1920x1200 in 1280x720 gives w = 1920 * 720 / 1200 = 1152, h =
        // 720, and the rectangle runs from x = 64 to 1216.
        w = uint64_t(sw) * dh / sh;
        h = dh;
    }
    const uint32_t we = evenAtLeastTwo(w);
    const uint32_t he = evenAtLeastTwo(h);
    // A destination narrower than two pixels cannot hold the minimum picture; keep
    // the rectangle inside the frame rather than wrapping the subtraction.
    const uint32_t left = dw > we ? ((dw - we) / 2) & ~1u : 0;
    const uint32_t top = dh > he ? ((dh - he) / 2) & ~1u : 0;
    return ScaleRect{left, top, left + we, top + he};
}

ScaleSize fitSize(uint32_t sw, uint32_t sh, uint32_t tw, uint32_t th) {
    if (sw == 0 || sh == 0 || tw == 0 || th == 0) return {};
    uint64_t fw, fh;
    if (uint64_t(sw) * th <= uint64_t(sh) * tw) {
        fw = uint64_t(sw) * th / sh;
        fh = th;
    } else {
        fw = tw;
        fh = uint64_t(sh) * tw / sw;
    }
    return ScaleSize{evenAtLeastTwo(fw), evenAtLeastTwo(fh)};
}

uint32_t prefilterLevel(uint32_t sw, uint32_t sh, uint32_t fw, uint32_t fh) {
    uint32_t level = 0;
    // From 3840x2160 to 960x540, k = 2 leaves exactly 960x540 and k = 3 would leave 480x270, so
    // the level is 2.
    for (uint32_t k = 1; k <= 4; ++k) {
        if ((sw >> k) < fw || (sh >> k) < fh) break;
        level = k;
    }
    return level;
}

ScaleSize prefilteredSize(uint32_t sw, uint32_t sh, uint32_t level) {
    return ScaleSize{std::max(sw >> level, 1u), std::max(sh >> level, 1u)};
}

} // namespace tz
