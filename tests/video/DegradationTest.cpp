#include "video/Degradation.h"

#include <gtest/gtest.h>

#include <vector>

namespace tz {
namespace {

// One second of `frames` pictures, each `share` of its budget at quantiser `qp`.
std::optional<DegradationStep> second(Degradation& d, uint32_t kbps, uint32_t fps, double share, uint32_t qp,
                                      uint32_t frames = 0) {
    const double budget = kbps * 1000.0 / 8.0 / fps;
    for (uint32_t i = 0; i < (frames ? frames : fps); ++i) d.onFrame(uint64_t(share * budget), qp, false, budget);
    return d.onSecond(kbps);
}

TEST(DegradationTest, SizesAtEachRungAreEvenAndScaled) {
    struct Case {
        uint32_t w, h, eighths, ew, eh;
    };
    for (const Case& c : std::vector<Case>{{1280, 720, 8, 1280, 720}, {1280, 720, 6, 960, 540},
                                           {1280, 720, 4, 640, 360}, {1280, 720, 3, 480, 270},
                                           {1280, 720, 2, 320, 180}, {1918, 1080, 3, 718, 404},
                                           {200, 100, 2, 64, 36}}) {
        const DegradedFormat f = degradedFormat(c.w, c.h, {c.eighths, 30});
        EXPECT_EQ(f.width, c.ew) << c.w << "x" << c.h << " at " << c.eighths;
        EXPECT_EQ(f.height, c.eh) << c.w << "x" << c.h << " at " << c.eighths;
        EXPECT_EQ(f.fps, 30u);
    }
}

// A picture that changes little at a high quantiser keeps its size and gives up frames,
// down to 5 a second; a moving one keeps 30 or more and gives up size.
TEST(DegradationTest, DetailLowersTheFrameRateAndMotionTheSize) {
    struct Case {
        const char* what;
        double share;
        ContentKind kind;
    };
    for (const Case& c : {Case{"detail", 0.1, ContentKind::Detail}, Case{"motion", 0.9, ContentKind::Motion}}) {
        Degradation d(60);
        std::vector<DegradationStep> steps;
        for (int s = 0; s < 40; ++s) {
            const uint32_t fps = d.step().fps;
            if (auto step = second(d, 500, fps, c.share, 42)) steps.push_back(*step);
        }
        EXPECT_EQ(d.kind(), c.kind) << c.what;
        ASSERT_GE(steps.size(), 4u) << c.what;
        for (const DegradationStep& s : steps) {
            if (c.kind == ContentKind::Motion) {
                EXPECT_GE(s.fps, 30u) << c.what;
            } else if (s.fps > 5) {
                EXPECT_EQ(s.sizeEighths, 8u) << c.what << " gave up size at " << s.fps << " fps";
            }
        }
        if (c.kind == ContentKind::Detail) EXPECT_EQ(steps[3].fps, 5u);
        else EXPECT_LT(steps.back().sizeEighths, 4u);
    }
}

// A 30 fps track (the low one) has the same ladders from 30 on, each rung a real step.
TEST(DegradationTest, EveryRungOfALowerRateTrackChangesSomething) {
    for (double share : {0.1, 0.9}) {
        Degradation d(30);
        std::vector<DegradationStep> seen{d.step()};
        for (int s = 0; s < 60; ++s)
            if (auto step = second(d, 300, d.step().fps, share, 42)) seen.push_back(*step);
        for (size_t i = 1; i < seen.size(); ++i) EXPECT_FALSE(seen[i] == seen[i - 1]) << share << " rung " << i;
        EXPECT_EQ(seen[0], (DegradationStep{8, 30}));
        if (share < 0.5) EXPECT_EQ(seen[1], (DegradationStep{8, 15}));
        else for (const DegradationStep& st : seen) EXPECT_EQ(st.fps, 30u);
    }
}

// The low track keeps its size (its viewers' paths choose it): only detail gives up frames.
TEST(DegradationTest, ATrackThatMayNotResizeOnlyGivesUpFramesOnDetail) {
    for (double share : {0.1, 0.9}) {
        Degradation d(30, false);
        for (int s = 0; s < 40; ++s) second(d, 300, d.step().fps, share, 42);
        EXPECT_EQ(d.step().sizeEighths, 8u) << share;
        EXPECT_EQ(d.step().fps, share < 0.5 ? 5u : 30u) << share;
    }
}

TEST(DegradationTest, AHighQuantiserOverThreeSecondsStepsDownOnce) {
    Degradation d(60);
    // The first three seconds tell the kind; nothing is given up before, and the third
    // is the first of the three whose mean counts.
    for (int s = 0; s < 4; ++s) EXPECT_FALSE(second(d, 1000, 60, 0.1, 42)) << s;
    const auto step = second(d, 1000, 60, 0.1, 42);
    ASSERT_TRUE(step);
    EXPECT_EQ(*step, (DegradationStep{8, 30}));
    // A middling quantiser holds the rung.
    for (int s = 0; s < 20; ++s) EXPECT_FALSE(second(d, 1000, 30, 0.1, 28));
    // A quantiser that swings (a scroll, then a still page) counts by its mean: 26 and 40
    // is 33 on average, over the 32 of a picture of detail.
    std::optional<DegradationStep> swung;
    for (int s = 0; s < 4 && !swung; ++s) swung = second(d, 1000, 30, 0.1, s % 2 ? 26 : 40);
    EXPECT_EQ(swung, (DegradationStep{8, 15}));
    // At the top of its range, a step every second.
    EXPECT_EQ(second(d, 1000, 15, 0.1, 48), (DegradationStep{8, 10}));
    EXPECT_EQ(second(d, 1000, 10, 0.1, 48), (DegradationStep{8, 5}));
}

// Frames of nearly nothing at the top quantiser: the encoder skips the picture, so the
// size goes down every second, and such a picture counts as moving.
TEST(DegradationTest, AStarvedPictureStepsDownAtOnceAndCountsAsMotion) {
    Degradation d(60);
    std::vector<DegradationStep> steps;
    for (int s = 0; s < 6; ++s)
        if (auto step = second(d, 1100, 60, 0.05, 51)) steps.push_back(*step);
    EXPECT_EQ(d.kind(), ContentKind::Motion);
    EXPECT_GE(steps.size(), 4u);
    EXPECT_GE(d.step().fps, 30u);
    EXPECT_LE(d.step().sizeEighths, 4u);
}

// Back up only after 5 s of a low quantiser and with half again the rate at which the
// rung was left; a quantiser that swings between high and low moves nothing.
TEST(DegradationTest, StepsBackUpOnlyWithMoreRateAndNeverOscillates) {
    Degradation d(60);
    for (int s = 0; s < 5; ++s) second(d, 1000, 60, 0.9, 42);
    const DegradationStep down = d.step();
    ASSERT_EQ(d.kind(), ContentKind::Motion);
    ASSERT_LT(down.sizeEighths, 8u);
    // The rung's picture is easy now at the same rate: it stays.
    for (int s = 0; s < 20; ++s) EXPECT_FALSE(second(d, 1000, down.fps, 0.9, 20));
    for (int s = 0; s < 20; ++s) EXPECT_FALSE(second(d, 1000, down.fps, 0.9, s % 2 ? 20 : 42)) << s;
    // With half again the rate: up once the mean of the last five seconds is under 28
    // (five at 33, then at 20: the second second of 20).
    for (int s = 0; s < 5; ++s) EXPECT_FALSE(second(d, 1000, down.fps, 0.9, 33));
    int upAt = -1;
    for (int s = 0; s < 10 && upAt < 0; ++s)
        if (second(d, 1600, down.fps, 0.9, 20)) upAt = s;
    EXPECT_EQ(upAt, 1);
    EXPECT_EQ(d.step(), (DegradationStep{8, 60}));
}

TEST(DegradationTest, AStillSourceOrAnEncoderWithoutQuantiserMovesNothing) {
    Degradation d(60);
    for (int s = 0; s < 10; ++s) EXPECT_FALSE(d.onSecond(300));
    for (int s = 0; s < 10; ++s) EXPECT_FALSE(second(d, 300, 60, 0.9, 0));
    EXPECT_EQ(d.step(), (DegradationStep{8, 60}));
}

} // namespace
} // namespace tz
