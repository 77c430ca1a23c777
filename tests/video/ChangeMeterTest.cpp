#include "video/ChangeMeter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

namespace tz {
namespace {

struct Picture {
    uint32_t width, height;
    int stride;
    std::vector<uint8_t> bytes;
    Picture(uint32_t w, uint32_t h, uint8_t grey = 40) : width(w), height(h), stride(int(w * 4 + 64)) {
        bytes.assign(size_t(stride) * h, grey);
    }
    void paint(uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, uint8_t grey) {
        for (uint32_t y = y0; y < y0 + h && y < height; ++y)
            std::memset(&bytes[size_t(y) * size_t(stride) + x0 * 4], grey, size_t(std::min(w, width - x0)) * 4);
    }
};

// The share of 16 x 16 blocks whose sampled points changed from one picture to the next.
TEST(ChangeMeterTest, TellsTheShareOfTheBlocksThatChanged) {
    struct Case {
        const char* what;
        std::function<void(Picture&)> change;
        double share;
    };
    const uint32_t w = 320, h = 192; // 20 x 12 blocks
    for (const Case& c : std::vector<Case>{
             {"nothing", [](Picture&) {}, 0.0},
             {"everything", [](Picture& p) { p.paint(0, 0, p.width, p.height, 200); }, 1.0},
             {"the left half", [](Picture& p) { p.paint(0, 0, p.width / 2, p.height, 200); }, 0.5},
             {"a quarter of the rows", [](Picture& p) { p.paint(0, 0, p.width, 48, 200); }, 0.25},
             // One pixel on a sampled point counts its block; one between points does not.
             {"one sampled pixel", [](Picture& p) { p.paint(4, 4, 1, 1, 200); }, 1.0 / 240},
             {"one pixel between points", [](Picture& p) { p.paint(8, 8, 1, 1, 200); }, 0.0},
         }) {
        ChangeMeter meter;
        Picture before(w, h), after(w, h);
        EXPECT_FALSE(meter.measure(before.bytes.data(), before.stride, w, h)) << c.what << ": a first picture";
        c.change(after);
        const std::optional<double> share = meter.measure(after.bytes.data(), after.stride, w, h);
        ASSERT_TRUE(share) << c.what;
        EXPECT_NEAR(*share, c.share, 1e-9) << c.what;
        // The same picture again: nothing changed since.
        EXPECT_EQ(meter.measure(after.bytes.data(), after.stride, w, h), 0.0) << c.what;
    }
}

// A picture of another size, one too small for a block, or a reset starts afresh.
TEST(ChangeMeterTest, AnotherSizeOrAResetHasNothingToCompareWith) {
    ChangeMeter meter;
    Picture a(320, 192), b(640, 384), tiny(8, 8);
    meter.measure(a.bytes.data(), a.stride, a.width, a.height);
    EXPECT_FALSE(meter.measure(b.bytes.data(), b.stride, b.width, b.height));
    EXPECT_EQ(meter.measure(b.bytes.data(), b.stride, b.width, b.height), 0.0);
    EXPECT_FALSE(meter.measure(tiny.bytes.data(), tiny.stride, tiny.width, tiny.height));
    meter.measure(b.bytes.data(), b.stride, b.width, b.height);
    meter.reset();
    EXPECT_FALSE(meter.measure(b.bytes.data(), b.stride, b.width, b.height));
}

} // namespace
} // namespace tz
