/*
 * Checks the tick arithmetic of the system and manual clocks, and that a log observer receives the
 * formatted text.
 */
#include "LogCapture.h"
#include "base/Clock.h"

#include <gtest/gtest.h>

using namespace tz;

TEST(Clock, SystemClockIsMonotonicWithNanosecondTicks) {
    IClock& c = systemClock();
    EXPECT_EQ(c.ticksPerSecond(), 1'000'000'000);
    int64_t a = c.ticksNow();
    int64_t b = c.ticksNow();
    EXPECT_LE(a, b);
}

TEST(Clock, ManualClockMovesOnlyWhenTold) {
    ManualClock c(10'000'000, 500);
    EXPECT_EQ(c.ticksNow(), 500);
    c.advanceMs(250);
    // At 10,000 ticks per ms, 250 ms add 2,500,000.
    EXPECT_EQ(c.ticksNow(), 500 + 2'500'000);
    EXPECT_EQ(c.msToTicks(30'000), 300'000'000);
    EXPECT_EQ(c.ticksToMs(c.msToTicks(75'000)), 75'000);
}

TEST(Log, ObserverSeesFormattedLines) {
    test::LogCapture capture;
    logFormat("Trilha {}: {:.1f} Mbit/s ({:08X})", "Alta", 4.25, 0xBEEFu);
    // 4.25 lies exactly between two one-digit results, so either rounding is accepted.
    EXPECT_TRUE(capture.has("Trilha Alta: 4.2 Mbit/s (0000BEEF)") ||
                capture.has("Trilha Alta: 4.3 Mbit/s (0000BEEF)"));
}
