#include "video/ScalerGeometry.h"

#include <gtest/gtest.h>

using namespace tz;

namespace {

struct GeometryCase {
    uint32_t sw, sh, tw, th;
    ScaleSize fit;
    uint32_t level;
    ScaleSize levelSize;
    ScaleRect dest; // letterboxRect of the pre-filtered picture in the target
};

} // namespace

// The whole chain a scaler runs per frame: fit, pre-filter level, reduced size and
// the destination rectangle computed from the reduced picture.
TEST(ScalerGeometry, FitLevelAndDestination) {
    const GeometryCase cases[] = {
        // 1080p into the low track: exactly one halving fits.
        {1920, 1080, 960, 540, {960, 540}, 1, {960, 540}, {0, 0, 960, 540}},
        {3840, 2160, 960, 540, {960, 540}, 2, {960, 540}, {0, 0, 960, 540}},
        {3840, 2160, 1280, 720, {1280, 720}, 1, {1920, 1080}, {0, 0, 1280, 720}},
        // 21:9 content: bars above and below.
        {2560, 1080, 1280, 720, {1280, 540}, 1, {1280, 540}, {0, 90, 1280, 630}},
        // Portrait window: 405 lowered to 404, bars left and right.
        {1080, 1920, 1280, 720, {404, 720}, 1, {540, 960}, {438, 0, 842, 720}},
        // No reduction beyond 2x: no pre-filter.
        {1920, 1080, 1280, 720, {1280, 720}, 0, {1920, 1080}, {0, 0, 1280, 720}},
        {1280, 720, 1280, 720, {1280, 720}, 0, {1280, 720}, {0, 0, 1280, 720}},
        {640, 360, 1280, 720, {1280, 720}, 0, {640, 360}, {0, 0, 1280, 720}},
        // Huge reductions stop at level 4.
        {16384, 9216, 960, 540, {960, 540}, 4, {1024, 576}, {0, 0, 960, 540}},
        // Odd sizes and tiny pictures: even sizes, two pixels at least, centred.
        {1001, 601, 1280, 720, {1198, 720}, 0, {1001, 601}, {40, 0, 1238, 720}},
        {1, 1, 960, 540, {540, 540}, 0, {1, 1}, {210, 0, 750, 540}},
        {4000, 2, 1280, 720, {1280, 2}, 0, {4000, 2}, {0, 358, 1280, 360}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << " -> " << c.tw << "x" << c.th);
        const ScaleSize fit = fitSize(c.sw, c.sh, c.tw, c.th);
        EXPECT_EQ(fit, c.fit);
        const uint32_t level = prefilterLevel(c.sw, c.sh, fit.width, fit.height);
        EXPECT_EQ(level, c.level);
        const ScaleSize reduced = prefilteredSize(c.sw, c.sh, level);
        EXPECT_EQ(reduced, c.levelSize);
        const ScaleRect r = letterboxRect(reduced.width, reduced.height, c.tw, c.th);
        EXPECT_EQ(r, c.dest) << r.left << "," << r.top << " " << r.right << "," << r.bottom;
        // The destination always lies inside the frame, on even coordinates.
        EXPECT_LE(r.right, c.tw);
        EXPECT_LE(r.bottom, c.th);
        EXPECT_EQ(r.left % 2, 0u);
        EXPECT_EQ(r.top % 2, 0u);
        EXPECT_EQ(r.width() % 2, 0u);
        EXPECT_EQ(r.height() % 2, 0u);
    }
}

TEST(ScalerGeometry, EmptyInputsGiveEmptyResults) {
    EXPECT_EQ(fitSize(0, 1080, 1280, 720), ScaleSize{});
    EXPECT_EQ(fitSize(1920, 0, 1280, 720), ScaleSize{});
    EXPECT_EQ(letterboxRect(0, 1080, 1280, 720), ScaleRect{});
    EXPECT_EQ(letterboxRect(1920, 1080, 0, 720), ScaleRect{});
    EXPECT_EQ(prefilterLevel(0, 0, 2, 2), 0u);
}
