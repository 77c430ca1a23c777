// The switch between the test pattern and the platform's window capture: which one a
// target reaches, and that calls from other threads reach only the running one.
#include "capture/CaptureSources.h"
#include "capture/CaptureSwitch.h"
#include "capture/TestPattern.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

// Stands in for the platform's capture of windows and monitors.
class ScriptedWindows final : public tz::ICapture {
public:
    // Drops the callback, so this capture never delivers a frame, and any frame a test counts
    // comes from the pattern.
    bool start(const tz::CaptureTarget& target, tz::FrameCallback) override {
        ++starts;
        lastHwnd = target.hwnd;
        running = startResult;
        return startResult;
    }
    void stop() override {
        ++stops;
        running = false;
    }
    void wake() override { ++wakes; }
    bool isMinimized() const override { return minimized; }
    bool isClosed() const override { return closed; }

    bool startResult = true;
    // minimized and closed start as true so that a forwarded question shows: the switch answers
    // true only if it asked this object, and false if it did not.
    bool minimized = true;
    bool closed = true;
    bool running = false;
    int starts = 0, stops = 0, wakes = 0;
    uint64_t lastHwnd = 0;
};

tz::CaptureTarget windowTarget(uint64_t hwnd) {
    tz::CaptureTarget t;
    t.kind = tz::CaptureKind::Window;
    t.hwnd = hwnd;
    return t;
}

class CaptureSwitchTest : public ::testing::Test {
protected:
    // The returned callback runs on the pattern's thread, which is why the counter is atomic.
    // Returning 0 asks for no timed repeats.
    tz::FrameCallback counting() {
        return [this](tz::CapturedImage&, uint32_t, uint32_t, int64_t, bool) {
            ++patternFrames;
            return int64_t(0);
        };
    }
    bool patternDelivered() {
        // Gives the pattern at least five seconds of real time to deliver its first frame.
        for (int i = 0; i < 5000 && patternFrames == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return patternFrames > 0;
    }

    tz::VideoDevice device;
    // Shared with the switch, so the test can read the counters while the switch uses the object.
    std::shared_ptr<ScriptedWindows> windows = std::make_shared<ScriptedWindows>();
    tz::CaptureSwitch capture{windows, device, tz::systemClock()};
    std::atomic<int> patternFrames{0};
};

TEST_F(CaptureSwitchTest, EachKindReachesItsCaptureAndOnlyTheRunningOneIsAsked) {
    // The scripted capture would say true here, so false proves that it was not asked.
    EXPECT_FALSE(capture.isClosed()) << "nothing runs yet";
    EXPECT_FALSE(capture.isMinimized());
    capture.wake();
    EXPECT_EQ(windows->wakes, 0);

    ASSERT_TRUE(capture.start(windowTarget(0x2a), counting()));
    EXPECT_EQ(windows->starts, 1);
    EXPECT_EQ(windows->lastHwnd, 0x2au);
    capture.wake();
    EXPECT_EQ(windows->wakes, 1);
    EXPECT_TRUE(capture.isClosed());
    EXPECT_TRUE(capture.isMinimized());

    // A change of source to the pattern stops the window capture first.
    ASSERT_TRUE(capture.start(tz::testPatternTargets().back(), counting()));
    // One stop for one successful start. The start count below stays at 1 because the pattern
    // never goes through the window capture.
    EXPECT_EQ(windows->stops, 1);
    EXPECT_FALSE(windows->running);
    EXPECT_EQ(windows->starts, 1);
    EXPECT_TRUE(patternDelivered());
    capture.wake();
    EXPECT_EQ(windows->wakes, 1) << "the pattern runs, not the window capture";
    EXPECT_FALSE(capture.isClosed());
    EXPECT_FALSE(capture.isMinimized());

    // Stopping twice covers both cases: the first call ends the pattern, the second finds nothing
    // running and must do nothing.
    capture.stop();
    capture.stop();
    EXPECT_EQ(windows->stops, 1) << "stopping the pattern leaves the idle window capture alone";
}

TEST_F(CaptureSwitchTest, AFailedStartLeavesNothingRunning) {
    // The pattern runs first so that the failing start has something to replace. Its end must not
    // be undone by the failure.
    ASSERT_TRUE(capture.start(tz::testPatternTargets().back(), counting()));
    ASSERT_TRUE(patternDelivered());
    windows->startResult = false;
    EXPECT_FALSE(capture.start(windowTarget(7), counting()));
    EXPECT_EQ(windows->starts, 1);
    // The pattern was stopped before the attempt: no more frames.
    const int frames = patternFrames;
    // The pattern makes 30 frames a second, so about three would arrive in 100 ms if it were still
    // running.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(patternFrames, frames);
    capture.wake();
    EXPECT_EQ(windows->wakes, 0);
    EXPECT_FALSE(capture.isClosed()) << "the failed capture is not asked";
    capture.stop();
    // A capture that never started gets no stop call, so starts and stops stay paired.
    EXPECT_EQ(windows->stops, 0);
}

// The test keeps its own reference to the window capture, so the counters can still be read after
// the inner scope has destroyed the switch.
TEST(CaptureSwitchLifetime, DestructionStopsTheRunningCapture) {
    tz::VideoDevice device;
    auto windows = std::make_shared<ScriptedWindows>();
    {
        tz::CaptureSwitch capture(windows, device, tz::systemClock());
        ASSERT_TRUE(capture.start(windowTarget(1), [](tz::CapturedImage&, uint32_t, uint32_t, int64_t, bool) {
            return int64_t(0);
        }));
    }
    EXPECT_EQ(windows->stops, 1);
    EXPECT_FALSE(windows->running);
}

} // namespace
