#include "video/TrackTiming.h"

#include <gtest/gtest.h>

using namespace tz;

namespace {
constexpr int64_t kFreq = 10'000'000; // ticks per second
constexpr int64_t ms(double v) { return int64_t(v * kFreq / 1000); }
} // namespace

TEST(FramePacer, PassesFirstFrameAndLimitsToTheTrackRate) {
    // Input at 120 fps into a 60 fps track: every other frame.
    FramePacer pacer(kFreq, 60);
    int passed = 0;
    for (int k = 0; k < 120; ++k) passed += pacer.take(1'000'000 + k * kFreq / 120);
    EXPECT_EQ(passed, 60);

    // Input at 50 fps into a 30 fps track: the average holds at 30.
    FramePacer slow(kFreq, 30);
    passed = 0;
    for (int k = 0; k < 500; ++k) passed += slow.take(1'000'000 + k * ms(20));
    EXPECT_NEAR(passed, 300, 2);
}

TEST(FramePacer, ToleratesJitterAndCapsCreditAfterAGap) {
    // 60 fps input that arrives up to 3 ms early or late loses no frame.
    FramePacer pacer(kFreq, 60);
    const int64_t interval = kFreq / 60;
    const int64_t jitter[] = {0, ms(3), -ms(3), ms(2), -ms(1), ms(3), -ms(3), 0};
    int passed = 0;
    for (int k = 0; k < 64; ++k) passed += pacer.take(1'000'000 + k * interval + jitter[k % 8]);
    EXPECT_EQ(passed, 64);

    // After a long pause the credit is at most two intervals: a burst of frames 1 ms
    // apart lets two through, then waits for the rate again.
    FramePacer gap(kFreq, 60);
    EXPECT_TRUE(gap.take(0));
    int burst = 0;
    for (int k = 0; k < 10; ++k) burst += gap.take(kFreq * 5 + k * ms(1));
    EXPECT_EQ(burst, 2);
}

// A forced frame goes out at once and takes the place of a later one: the average
// rate holds, and forcing again and again does not run the debt up.
TEST(FramePacer, AForcedFrameTakesTheSlotOfALaterOne) {
    FramePacer pacer(kFreq, 60);
    const int64_t interval = kFreq / 60;
    EXPECT_TRUE(pacer.take(0));
    pacer.force(ms(2)); // 2 ms after a due frame
    // The next frame on the 60 fps grid is skipped, the one after it passes again.
    EXPECT_FALSE(pacer.take(interval));
    EXPECT_TRUE(pacer.take(2 * interval));
    int passed = 0;
    for (int k = 3; k < 63; ++k) passed += pacer.take(k * interval);
    EXPECT_EQ(passed, 60);

    FramePacer busy(kFreq, 60);
    EXPECT_TRUE(busy.take(0));
    for (int k = 1; k <= 10; ++k) busy.force(k * ms(1));
    // Ten forced frames owe one interval only: the grid resumes after two.
    EXPECT_FALSE(busy.take(interval));
    EXPECT_FALSE(busy.take(2 * interval));
    EXPECT_TRUE(busy.take(3 * interval));
}

TEST(RepeatSchedule, FullRateWhileActiveThenOncePerSecond) {
    RepeatSchedule r(kFreq, 60);
    EXPECT_TRUE(r.repeatDue(0)); // nothing encoded yet: due at once
    EXPECT_EQ(r.wish(), 1);

    const int64_t t0 = 100 * kFreq;
    r.lastSource = t0;
    r.lastEncoded = t0;
    r.lastKeyframe = t0;
    r.hasEncoded = true;
    // Within 50 ms of a real frame no repeat.
    EXPECT_EQ(r.next(), t0 + ms(50));
    EXPECT_FALSE(r.repeatDue(t0 + ms(20)));
    EXPECT_TRUE(r.repeatDue(t0 + ms(50)));
    // Active: one repeat per frame interval after the last encode.
    r.lastEncoded = t0 + ms(500);
    EXPECT_EQ(r.next(), t0 + ms(500) + kFreq / 60);
    // Still for more than 1.5 s: once a second.
    r.lastEncoded = t0 + ms(1495);
    EXPECT_EQ(r.next(), t0 + ms(1495) + kFreq);
    // A key frame counts as activity.
    r.lastKeyframe = t0 + ms(1400);
    EXPECT_EQ(r.next(), t0 + ms(1495) + kFreq / 60);
    // The slack lets a repeat through a quarter interval early.
    EXPECT_TRUE(r.repeatDue(r.next() - kFreq / 60 / 4));
    EXPECT_FALSE(r.repeatDue(r.next() - kFreq / 60 / 4 - 1));
}
