#pragma once
// Geometry shared by every scaler: where the picture lands in the output frame, the
// size it is fitted to, and how far it is pre-reduced before the final scaling.
// Pure integer arithmetic, the same on every platform.
#include <cstdint>

namespace tz {

struct ScaleRect {
    uint32_t left = 0;
    uint32_t top = 0;
    uint32_t right = 0;
    uint32_t bottom = 0;

    uint32_t width() const { return right - left; }
    uint32_t height() const { return bottom - top; }
    friend bool operator==(const ScaleRect&, const ScaleRect&) = default;
};

struct ScaleSize {
    uint32_t width = 0;
    uint32_t height = 0;
    friend bool operator==(const ScaleSize&, const ScaleSize&) = default;
};

// Destination rectangle of a sw x sh picture inside a dw x dh frame: aspect kept,
// centred, even sizes and offsets (NV12 chroma is subsampled by two both ways).
ScaleRect letterboxRect(uint32_t sw, uint32_t sh, uint32_t dw, uint32_t dh);

// The size a sw x sh picture is fitted to inside a target of tw x th, lowered to even
// numbers, 2 at least. Zero in any input gives {0, 0}.
ScaleSize fitSize(uint32_t sw, uint32_t sh, uint32_t tw, uint32_t th);

// Pre-filter level: the largest L of 0..4 such that each halving step 1..L still
// leaves at least the fitted size in both directions. 0 means the final scaling
// reduces by at most 2x in some direction and needs no pre-filter.
uint32_t prefilterLevel(uint32_t sw, uint32_t sh, uint32_t fw, uint32_t fh);

// Size of the picture after pre-filtering at `level` (each side at least 1).
ScaleSize prefilteredSize(uint32_t sw, uint32_t sh, uint32_t level);

} // namespace tz
