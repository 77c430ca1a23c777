#include "video/Degradation.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace tz {
namespace {

// One second of `frames` pictures, each `share` of its budget at quantiser `qp`, of
// `pixels` (0: not told) of which `changed` changed since the one before (none: not told).
std::optional<DegradationStep> second(Degradation& d, uint32_t kbps, uint32_t fps, double share, uint32_t qp,
                                      uint32_t frames = 0, uint32_t pixels = 0,
                                      std::optional<double> changed = std::nullopt) {
    const double budget = kbps * 1000.0 / 8.0 / fps;
    for (uint32_t i = 0; i < (frames ? frames : fps); ++i)
        d.onFrame(uint64_t(share * budget), qp, false, budget, pixels, changed);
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

// The low track keeps its size (its viewers' paths choose it): only detail gives up frames,
// and from a lower quantiser than the high track (its viewers are on thin or lossy paths).
TEST(DegradationTest, ATrackThatMayNotResizeOnlyGivesUpFramesOnDetail) {
    struct Case {
        bool mayResize;
        double share;
        uint32_t qp;
        DegradationStep at;
    };
    for (const Case& c : {Case{false, 0.1, 42, {8, 5}}, Case{false, 0.9, 42, {8, 30}}, Case{false, 0.1, 34, {8, 5}},
                          Case{true, 0.1, 34, {8, 30}}}) {
        Degradation d(30, c.mayResize);
        for (int s = 0; s < 40; ++s) second(d, 300, d.step().fps, c.share, c.qp);
        EXPECT_EQ(d.step(), c.at) << c.mayResize << " " << c.share << " " << c.qp;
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
    // A middling quantiser holds the rung: 33 at 30 fps would be 36 at 60, over 37 less
    // the margin of 2.
    for (int s = 0; s < 20; ++s) EXPECT_FALSE(second(d, 1000, 30, 0.1, 33));
    // A quantiser that swings (a scroll, then a still page) counts by its mean: 34 and 44
    // is 39 on average, over the 37 of a picture of detail.
    std::optional<DegradationStep> swung;
    for (int s = 0; s < 4 && !swung; ++s) swung = second(d, 1000, 30, 0.1, s % 2 ? 34 : 44);
    EXPECT_EQ(swung, (DegradationStep{8, 15}));
    // At the top of its range: nothing in the second right after a step (its key frame
    // and new rate sit there whatever the rung), then two rungs at once.
    EXPECT_FALSE(second(d, 1000, 15, 0.1, 48));
    EXPECT_EQ(second(d, 1000, 15, 0.1, 48), (DegradationStep{8, 5}));
}

// Frames of nearly nothing at the top quantiser: the encoder skips the picture, so the
// size goes down at once, and such a picture counts as moving (where nothing tells the
// changed area). It goes in one step to the size its quantiser says would carry it (51
// at 1280x720 is 27 at 320x180), not through the sizes between, each a key frame.
TEST(DegradationTest, AStarvedPictureStepsDownAtOnceAndCountsAsMotion) {
    Degradation d(60);
    std::vector<std::pair<int, DegradationStep>> steps;
    for (int s = 0; s < 6; ++s)
        if (auto step = second(d, 1100, 60, 0.05, 51)) steps.emplace_back(s, *step);
    EXPECT_EQ(d.kind(), ContentKind::Motion);
    ASSERT_GE(steps.size(), 1u);
    EXPECT_EQ(steps[0], std::make_pair(0, DegradationStep{2, 60}));
    EXPECT_GE(d.step().fps, 30u);
    // Far short of rate at a smaller size too: on to the floor, never under 30 fps.
    for (int s = 0; s < 6; ++s) second(d, 1100, d.step().fps, 0.05, 51);
    EXPECT_EQ(d.step(), (DegradationStep{2, 30}));
}

// At the top of the range a moving picture goes to the first rung whose size would bring
// its quantiser 2 under the step down, at least two rungs: by the quantiser (six steps a
// halving of the pixels a second) or, where the picture's size is known, by the bits a
// pixel the rate gives there, whichever says it fits first (a first second at 62 and
// 840 kbit/s: the quantiser says 320x180 at 30, the rate 480x270, where the game at 35 %
// settled at 37). A picture of detail goes two rungs of frame rate (they cost no key frame).
TEST(DegradationTest, AtTheTopOfTheRangeMotionGoesToTheSizeThatFits) {
    struct Case {
        const char* what;
        double share;
        uint32_t qp;
        uint32_t kbps;
        uint32_t pixels;
        DegradationStep to;
    };
    const uint32_t hd = 1280 * 720;
    for (const Case& c : {Case{"motion at 46: 480x270 (29; 640x360 would be 34)", 0.9, 46, 1000, 0, {3, 60}},
                          Case{"motion at 52: 320x180 (28; 480x270 would be 35)", 0.9, 52, 1000, 0, {2, 60}},
                          Case{"motion at 62: 320x180 at 30 (32)", 0.9, 62, 1000, 0, {2, 30}},
                          Case{"motion at 62, 840 kbit/s: 480x270 (0.108 bits a pixel: 31)", 0.9, 62, 840, hd, {3, 60}},
                          Case{"motion at 55, 208 kbit/s: 320x180 (by the quantiser: 31)", 0.9, 55, 208, hd, {2, 60}},
                          Case{"detail at 56: two rungs", 0.1, 56, 1000, hd, {8, 15}}}) {
        Degradation d(60);
        // The kind at an easy quantiser, then one second at the top.
        for (int s = 0; s < 3; ++s) second(d, c.kbps, 60, c.share, 20, 0, c.pixels);
        EXPECT_EQ(second(d, c.kbps, 60, c.share, c.qp, 0, c.pixels), c.to) << c.what;
    }
}

// Back up after 5 s of a quantiser that the rung above would keep under the step down (a
// picture that eased, or a step down on a passing start), once; a rung that was left again
// soon after such a step needs half again the rate at which it was left, so nothing
// oscillates.
TEST(DegradationTest, StepsBackUpOnceByFitThenOnlyWithMoreRate) {
    Degradation d(60);
    for (int s = 0; s < 5; ++s) second(d, 1000, 60, 0.9, 42);
    const DegradationStep down = d.step();
    ASSERT_EQ(d.kind(), ContentKind::Motion);
    ASSERT_EQ(down, (DegradationStep{6, 60}));
    // 31 at 960x540 would be 36 at 1280x720: over 36 less the margin of 2, it stays.
    for (int s = 0; s < 10; ++s) EXPECT_FALSE(second(d, 1000, 60, 0.9, 31)) << s;
    // 24 would be 29: up, after the second second of it (the mean of five under 29).
    int upAt = -1;
    for (int s = 0; s < 10 && upAt < 0; ++s)
        if (second(d, 1000, 60, 0.9, 24)) upAt = s;
    EXPECT_EQ(upAt, 1);
    ASSERT_EQ(d.step(), (DegradationStep{8, 60}));
    // It was hard there after all: down again within 15 s.
    std::optional<DegradationStep> again;
    for (int s = 0; s < 6 && !again; ++s) again = second(d, 1000, 60, 0.9, 42);
    ASSERT_EQ(again, down);
    // Easy or swinging at the same rate, it stays now.
    for (int s = 0; s < 20; ++s) EXPECT_FALSE(second(d, 1000, 60, 0.9, 20)) << s;
    for (int s = 0; s < 20; ++s) EXPECT_FALSE(second(d, 1000, 60, 0.9, s % 2 ? 20 : 42)) << s;
    // Not at 1400 either, under half again the 1000 at which the rung was left ...
    for (int s = 0; s < 10; ++s) EXPECT_FALSE(second(d, 1400, 60, 0.9, 20)) << s;
    // ... at 1600, after five seconds of it: the seconds at 1000 were at another rate.
    upAt = -1;
    for (int s = 0; s < 10 && upAt < 0; ++s)
        if (second(d, 1600, 60, 0.9, 20)) upAt = s;
    EXPECT_EQ(upAt, 4);
    EXPECT_EQ(d.step(), (DegradationStep{8, 60}));
}

TEST(DegradationTest, AStillSourceOrAnEncoderThatTellsNothingMovesNothing) {
    Degradation d(60);
    for (int s = 0; s < 10; ++s) EXPECT_FALSE(d.onSecond(300));
    // No quantiser and no picture size: a moving picture's bits a pixel are unknown.
    for (int s = 0; s < 10; ++s) EXPECT_FALSE(second(d, 300, 60, 0.9, 0));
    EXPECT_EQ(d.step(), (DegradationStep{8, 60}));
}

// Where the capture tells how much of the picture changed, that decides the kind: a
// desktop far short of rate fills every frame's share (and may be starved: frames of
// nothing at the top quantiser), yet keeps its size and gives up frames; a moving picture
// that is easy to code still counts as moving.
TEST(DegradationTest, TheChangedAreaTellsTheKind) {
    struct Case {
        const char* what;
        std::optional<double> changed;
        double share;
        uint32_t qp;
        ContentKind kind;
    };
    for (const Case& c : {Case{"a desktop short of rate", 0.1, 0.95, 42, ContentKind::Detail},
                          Case{"a starved desktop", 0.2, 0.05, 51, ContentKind::Detail},
                          Case{"an easy moving picture", 0.9, 0.1, 42, ContentKind::Motion},
                          Case{"unknown, frames full", std::nullopt, 0.95, 42, ContentKind::Motion},
                          Case{"unknown, frames far under", std::nullopt, 0.1, 42, ContentKind::Detail}}) {
        Degradation d(60);
        for (int s = 0; s < 12; ++s) second(d, 500, d.step().fps, c.share, c.qp, 0, 1280 * 720, c.changed);
        EXPECT_EQ(d.kind(), c.kind) << c.what;
        // Either way the rate was too low: detail gave up frames at its size, motion size.
        if (c.kind == ContentKind::Detail) {
            // (Smaller only once at 5 fps.)
            EXPECT_LT(d.step().fps, 60u) << c.what;
            if (d.step().sizeEighths < 8) {
                EXPECT_EQ(d.step().fps, 5u) << c.what;
            }
        } else {
            EXPECT_LT(d.step().sizeEighths, 8u) << c.what;
            EXPECT_EQ(d.step().fps, 60u) << c.what;
        }
    }
}

// A step down needs the last seconds' quantiser high at the rate they were spent at, and
// this second's not low: a second at a far higher rate (the track's viewer gone to the
// other track, its encoder back at the track's share) or an easy one steps nothing.
TEST(DegradationTest, SecondsAtAnotherRateOrAnEasySecondStepNothing) {
    struct Case {
        const char* what;
        double share;
        std::array<uint32_t, 3> kbps;
        std::array<uint32_t, 3> qp;
        bool steps;
    };
    for (const Case& c : {Case{"detail, high throughout", 0.1, {1000, 1000, 1000}, {44, 44, 34}, true},
                          Case{"detail, the last second easy", 0.1, {1000, 1000, 1000}, {45, 45, 22}, false},
                          Case{"motion, high throughout", 0.9, {300, 300, 300}, {45, 45, 30}, true},
                          Case{"motion, the last second at 4000", 0.9, {300, 300, 4000}, {45, 45, 30}, false}}) {
        Degradation d(60);
        // The kind, at a low quantiser (the third of these seconds counts in the mean).
        for (int s = 0; s < 3; ++s) EXPECT_FALSE(second(d, c.kbps[0], 60, c.share, 10)) << c.what;
        bool stepped = false;
        for (size_t s = 0; s < 3; ++s) stepped = second(d, c.kbps[s], 60, c.share, c.qp[s]).has_value() || stepped;
        EXPECT_EQ(stepped, c.steps) << c.what;
    }
}

// AMF and Quick Sync report no quantiser: what the encoder spends stands in for it. A
// picture of detail whose frames hit their share half the time (a page that scrolls and
// stops) is short of rate, one whose frames stay far under it is not. A moving picture
// keeps its size however it spends: at its share, its bits a pixel cannot tell an easy
// picture from a hard one (1280x720 at 500 kbit/s and 60 fps is 0.009, which libx264
// reaches only far short of rate on a game, and a recorded stream that ignores the rate
// spends over its share).
TEST(DegradationTest, WithoutAQuantiserWhatTheEncoderSpendsDecides) {
    struct Case {
        const char* what;
        std::vector<double> shares; // the frames' shares of their budget, in turn
        std::optional<double> changed;
        uint32_t kbps;
        uint32_t pixels;
        ContentKind kind;
        bool steps;
    };
    const uint32_t hd = 1280 * 720, small = 320 * 180;
    for (const Case& c : {Case{"detail at its share half the time", {0.95, 0.1}, std::nullopt, 500, hd, ContentKind::Detail, true},
                          Case{"detail far under", {0.1}, std::nullopt, 500, hd, ContentKind::Detail, false},
                          Case{"motion at its share, few bits a pixel", {0.95}, std::nullopt, 500, hd, ContentKind::Motion, false},
                          Case{"motion at 0.7 of its share", {0.7}, std::nullopt, 500, hd, ContentKind::Motion, false},
                          Case{"motion over its share", {1.4}, std::nullopt, 500, hd, ContentKind::Motion, false},
                          Case{"motion at its share, small picture", {0.95}, std::nullopt, 2000, small, ContentKind::Motion, false},
                          Case{"motion under its share", {0.3}, 0.9, 500, hd, ContentKind::Motion, false}}) {
        Degradation d(60);
        bool stepped = false;
        for (int s = 0; s < 10; ++s) {
            const uint32_t fps = d.step().fps;
            const double budget = c.kbps * 1000.0 / 8.0 / fps;
            for (uint32_t i = 0; i < fps; ++i)
                d.onFrame(uint64_t(c.shares[i % c.shares.size()] * budget), 0, false, budget, c.pixels, c.changed);
            stepped = d.onSecond(c.kbps).has_value() || stepped;
        }
        EXPECT_EQ(d.kind(), c.kind) << c.what;
        EXPECT_EQ(stepped, c.steps) << c.what;
        if (c.steps && c.kind == ContentKind::Detail) {
            EXPECT_EQ(d.step().sizeEighths, 8u) << c.what;
        }
        if (c.steps && c.kind == ContentKind::Motion) {
            EXPECT_GE(d.step().fps, 30u) << c.what;
        }
    }
}

} // namespace
} // namespace tz
