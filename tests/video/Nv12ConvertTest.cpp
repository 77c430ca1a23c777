#include "video/linux/Nv12Convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

using namespace tz;

namespace {

// The textbook conversion in double precision: BT.709, full-range RGB in, limited
// range out, chroma from the mean of each 2x2 block.
struct Reference {
    static double luma(double r, double g, double b) {
        return 16 + 219.0 / 255 * (0.2126 * r + 0.7152 * g + 0.0722 * b);
    }
    static double cb(double r, double g, double b) {
        return 128 + 224.0 / 255 * (b - (0.2126 * r + 0.7152 * g + 0.0722 * b)) / 1.8556;
    }
    static double cr(double r, double g, double b) {
        return 128 + 224.0 / 255 * (r - (0.2126 * r + 0.7152 * g + 0.0722 * b)) / 1.5748;
    }
};

} // namespace

// Random pictures with widths that leave a tail after the vector loop and rows with
// padding: the vector path gives exactly the plain path's bytes, both stay within
// one step of the textbook values, and nothing outside the picture is written.
TEST(Nv12Convert, MatchesTheTextbookConversionAtEveryWidth) {
    std::mt19937 rng(7);
    for (const uint32_t width : {2u, 8u, 14u, 1280u, 1286u}) {
        SCOPED_TRACE(testing::Message() << "width " << width);
        const uint32_t height = 6;
        const int stride = int(width * 4 + 12), yStride = int(width + 10), uvStride = int(width + 6);
        std::vector<uint8_t> bgra(size_t(stride) * height);
        for (uint8_t& b : bgra) b = uint8_t(rng());
        std::vector<uint8_t> y(size_t(yStride) * height, 0xAB), uv(size_t(uvStride) * height / 2, 0xAB);
        std::vector<uint8_t> y2 = y, uv2 = uv;
        bgraToNv12(bgra.data(), stride, width, height, y.data(), yStride, uv.data(), uvStride);
        bgraToNv12Plain(bgra.data(), stride, width, height, y2.data(), yStride, uv2.data(), uvStride);
        EXPECT_EQ(y, y2);
        EXPECT_EQ(uv, uv2);

        int off = 0, untouched = 0;
        auto px = [&](uint32_t x, uint32_t r, int c) { return double(bgra[size_t(r) * stride + 4 * x + c]); };
        for (uint32_t r = 0; r < height; ++r) {
            for (uint32_t x = 0; x < width; ++x)
                off += std::abs(y[size_t(r) * yStride + x] - Reference::luma(px(x, r, 2), px(x, r, 1), px(x, r, 0))) > 1;
            for (uint32_t x = width; x < uint32_t(yStride); ++x) untouched += y[size_t(r) * yStride + x] != 0xAB;
        }
        for (uint32_t r = 0; r < height / 2; ++r) {
            for (uint32_t x = 0; x < width; x += 2) {
                double sum[3] = {};
                for (int c = 0; c < 3; ++c)
                    sum[c] = (px(x, 2 * r, c) + px(x + 1, 2 * r, c) + px(x, 2 * r + 1, c) + px(x + 1, 2 * r + 1, c)) / 4;
                const uint8_t* out = &uv[size_t(r) * uvStride + x];
                off += std::abs(out[0] - Reference::cb(sum[2], sum[1], sum[0])) > 1;
                off += std::abs(out[1] - Reference::cr(sum[2], sum[1], sum[0])) > 1;
            }
            for (uint32_t x = width; x < uint32_t(uvStride); ++x) untouched += uv[size_t(r) * uvStride + x] != 0xAB;
        }
        EXPECT_EQ(off, 0) << "samples more than one step from the textbook value";
        EXPECT_EQ(untouched, 0) << "bytes written beside the picture";
    }
}
