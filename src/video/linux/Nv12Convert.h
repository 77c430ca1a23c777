#pragma once
// BGRA (full range) to NV12 (BT.709 limited range) at the same size, for pictures that
// need no scaling: the test pattern and sources already at the track's size. Each
// chroma sample is the rounded mean of its 2x2 block. Exact integer arithmetic: the
// vector and the plain paths give the same bytes.
#include <cstdint>

namespace tz {

// width and height even and nonzero; rows of `bgra` hold width x 4 bytes at least.
void bgraToNv12(const uint8_t* bgra, int stride, uint32_t width, uint32_t height, uint8_t* y,
                int yStride, uint8_t* uv, int uvStride);

// The same without the vector path, for comparison in tests.
void bgraToNv12Plain(const uint8_t* bgra, int stride, uint32_t width, uint32_t height, uint8_t* y,
                     int yStride, uint8_t* uv, int uvStride);

} // namespace tz
