// The delivery rules every capture source shares, driven by hand on a manual clock.
#include "capture/CaptureLoop.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

namespace {

using tz::CaptureLoop;
using Wakeup = CaptureLoop::Wakeup;

// Hands out queued frames; each one's pixel value tells which it is.
class FakeSource final : public tz::FrameSource {
public:
    struct Frame {
        int64_t time;
        uint8_t value;
        uint32_t width = 16, height = 8;
    };
    // Takes the lock because in the threaded test the loop calls acquire() from its own thread
    // while the test pushes.
    void push(Frame f) {
        std::lock_guard lock(mutex);
        queued.push_back(f);
    }
    bool acquire(tz::CapturedImage& image, uint32_t& cw, uint32_t& ch, int64_t& frameTime) override {
        std::lock_guard lock(mutex);
        if (queued.empty()) return false;
        // Only the newest survives.
        loop->countTaken(queued.size());
        // Cannot underflow, since an empty queue has already returned. Two queued frames count as
        // 2 taken and 1 dropped; both counts must be made before the queue is cleared.
        loop->countDropped(queued.size() - 1);
        Frame f = queued.back();
        queued.clear();
        // The image only points at this buffer, so it has to be a member: the loop delivers the
        // held frame again long after acquire() has returned. The next acquired frame overwrites
        // it.
        pixels.assign(size_t(f.width) * f.height * 4, f.value);
        // The loop hands the image on untouched: its handle can be anything, here the pixels.
        image = {pixels.data(), tz::PixelFormat::Bgra, f.width, f.height};
        cw = f.width;
        ch = f.height;
        frameTime = f.time;
        return true;
    }
    // Zero adds no schedule of the source's own, so the loop's timer depends on the callback's
    // deadline alone.
    int64_t nextFrameAt() const override { return 0; }

    // Not owned; SetUp() must set it before the first acquire(), which reports its counts through
    // it.
    CaptureLoop* loop = nullptr;
    std::mutex mutex;
    std::deque<Frame> queued;
    std::vector<uint8_t> pixels;
};

uint8_t firstByte(const tz::CapturedImage& image) { return *static_cast<const uint8_t*>(image.texture); }

struct Delivery {
    uint8_t value;
    uint32_t width;
    int64_t timestamp;
    bool repeated;
    // The clock as read inside the callback, kept apart from the delivery's timestamp so that a
    // test can tell when the loop acted from what it stamped.
    int64_t clockAtCall;
};

class CaptureLoopTest : public ::testing::Test {
protected:
    void SetUp() override {
        source.loop = &loop;
        // prepare() starts no thread, so the tests call handle() themselves and every delivery
        // happens inside that call. The callback returns nextDeadline, which stays 0, so no repeat
        // timer is asked for.
        loop.prepare(source, [this](tz::CapturedImage& img, uint32_t cw, uint32_t, int64_t ts, bool rep) {
            std::lock_guard lock(mutex);
            deliveries.push_back({firstByte(img), cw, ts, rep, clock.ticksNow()});
            return nextDeadline;
        });
    }
    int64_t ms(int64_t n) const { return clock.msToTicks(n); }

    // Ten million ticks per second, so ms(1) is 10,000 ticks. Declared before the loop, which is
    // constructed with it.
    tz::ManualClock clock{10'000'000, 50'000'000};
    CaptureLoop loop{clock, "Teste:"};
    FakeSource source;
    std::mutex mutex;
    std::vector<Delivery> deliveries;
    int64_t nextDeadline = 0;
};

TEST_F(CaptureLoopTest, OnlyTheNewestOfSeveralFramesIsDelivered) {
    const int64_t t0 = clock.ticksNow();
    source.push({t0, 1});
    source.push({t0 + ms(5), 2});
    // One wakeup takes both frames: the older one is counted as dropped and never reaches the
    // callback.
    loop.handle(Wakeup::Frame);
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries[0].value, 2);
    EXPECT_EQ(deliveries[0].timestamp, t0 + ms(5));
    EXPECT_FALSE(deliveries[0].repeated);
    EXPECT_EQ(loop.counters().framesTaken, 2u);
    EXPECT_EQ(loop.counters().framesDropped, 1u);
}

TEST_F(CaptureLoopTest, NothingHeldMeansAWakeDeliversNothing) {
    loop.handle(Wakeup::Wake);
    loop.handle(Wakeup::Timer);
    EXPECT_TRUE(deliveries.empty());
}

TEST_F(CaptureLoopTest, RepeatsOnlyOnWakeOrTimerAndTimestampsGrowByAtLeastOneMs) {
    const int64_t t0 = clock.ticksNow();
    source.push({t0, 7});
    loop.handle(Wakeup::Frame);
    // The source's own schedule with nothing new: no repeat.
    loop.handle(Wakeup::Frame);
    EXPECT_EQ(deliveries.size(), 1u);
    // A wake at the same instant: the held frame again, 1 ms later than the last one.
    loop.handle(Wakeup::Wake);
    ASSERT_EQ(deliveries.size(), 2u);
    EXPECT_TRUE(deliveries[1].repeated);
    EXPECT_EQ(deliveries[1].value, 7);
    // The clock has not moved since the first delivery, so its own time would repeat the timestamp
    // t0; the 1 ms minimum step decides instead.
    EXPECT_EQ(deliveries[1].timestamp, t0 + ms(1));
    // Later, a repeat carries the clock's time.
    clock.advanceMs(40);
    loop.handle(Wakeup::Timer);
    ASSERT_EQ(deliveries.size(), 3u);
    EXPECT_EQ(deliveries[2].timestamp, clock.ticksNow());
    // A new frame whose capture time is not later than the last delivery.
    source.push({t0 + ms(10), 9});
    loop.handle(Wakeup::Frame);
    ASSERT_EQ(deliveries.size(), 4u);
    EXPECT_FALSE(deliveries[3].repeated);
    // The frame was captured at t0 + 10 ms but the last delivery is stamped t0 + 40 ms, so it goes
    // out as t0 + 41 ms. Timestamps grow even when capture times fall behind.
    EXPECT_EQ(deliveries[3].timestamp, deliveries[2].timestamp + ms(1));
    // The wake and the timer each made one repeat; the late new frame is not one, although its
    // timestamp was moved.
    EXPECT_EQ(loop.counters().framesRepeated, 2u);
}

TEST_F(CaptureLoopTest, TimerFollowsTheCallbacksDeadline) {
    const int64_t t0 = clock.ticksNow();
    // The clock stands at t0 for every case. A deadline nearer than 4 ms, or already past, is
    // moved to t0 + 4 ms; 0 means no timer at all, while 1 is merely a tick long past and so means
    // "as soon as allowed".
    struct Case {
        const char* what;
        int64_t deadline;
        int64_t timer;
    } cases[] = {
        {"later deadline", t0 + ms(30), t0 + ms(30)},
        {"deadline sooner than 4 ms", t0 + ms(2), t0 + ms(4)},
        {"deadline already past", t0 - ms(100), t0 + ms(4)},
        {"at once", 1, t0 + ms(4)},
        {"never", 0, 0},
    };
    for (const auto& c : cases) {
        // Replaces the callback given in SetUp(), so that each case returns its own deadline.
        loop.prepare(source, [&](tz::CapturedImage&, uint32_t, uint32_t, int64_t, bool) { return c.deadline; });
        source.push({t0, 1});
        loop.handle(Wakeup::Frame);
        EXPECT_EQ(loop.timerAt(), c.timer) << c.what;
    }
}

TEST_F(CaptureLoopTest, FrameSizeChangesAreDeliveredWithTheirOwnSize) {
    source.push({clock.ticksNow(), 1, 16, 8});
    loop.handle(Wakeup::Frame);
    source.push({clock.ticksNow() + ms(16), 2, 32, 8});
    loop.handle(Wakeup::Frame);
    ASSERT_EQ(deliveries.size(), 2u);
    EXPECT_EQ(deliveries[0].width, 16u);
    EXPECT_EQ(deliveries[1].width, 32u);
}

// On its thread the loop wakes for the deadline by itself, never before it, and
// answers a wake at once.
TEST_F(CaptureLoopTest, ThreadRepeatsAtTheDeadlinesAndOnWake) {
    tz::test::LogCapture log;
    int64_t deadline = 0;
    std::vector<int64_t> deadlines;
    loop.start(source, [&](tz::CapturedImage& img, uint32_t cw, uint32_t, int64_t ts, bool rep) {
        std::lock_guard lock(mutex);
        deliveries.push_back({firstByte(img), cw, ts, rep, clock.ticksNow()});
        // Each delivery asks for the next one 20 ms after its own timestamp, so deadlines[i - 1]
        // is the moment delivery i had to wait for.
        deadline = ts + ms(20);
        deadlines.push_back(deadline);
        return deadline;
    });
    // Locks by itself, so it must not be called with the mutex held: std::mutex is not recursive.
    auto count = [&] {
        std::lock_guard lock(mutex);
        return deliveries.size();
    };
    auto waitFor = [&](size_t n) {
        // Gives up after 2000 sleeps of 1 ms, so a loop that never delivers fails the test instead
        // of hanging it.
        for (int i = 0; i < 2000 && count() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return count() >= n;
    };
    source.push({clock.ticksNow(), 5});
    // push() only queues the frame and signals nobody; the wake makes the loop look at the source.
    loop.wake();
    ASSERT_TRUE(waitFor(1));
    // Move the clock in small steps until three repeats came.
    for (int i = 0; i < 2000 && count() < 4; ++i) {
        // Three repeats need about 60 ms of manual time, some thirty steps. The real sleep after
        // each step gives the loop's thread a chance to notice the new time.
        clock.advanceMs(2);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GE(count(), 4u);
    {
        std::lock_guard lock(mutex);
        // Starts at 1 because delivery 0 is the pushed frame itself, with no deadline before it.
        for (size_t i = 1; i < deliveries.size(); ++i) {
            EXPECT_TRUE(deliveries[i].repeated);
            EXPECT_GE(deliveries[i].clockAtCall, deadlines[i - 1]) << "repeat " << i << " came early";
            EXPECT_GE(deliveries[i].timestamp, deliveries[i - 1].timestamp + ms(1));
        }
    }
    loop.stop();
    // Checked after stop(), which writes the totals. The text ends before the number of repeats,
    // since that depends on how the threads were scheduled.
    EXPECT_TRUE(log.hasSubstring("Teste: 1 frames tirados do pool, 0 descartados por haver um mais novo, "));
}

} // namespace
