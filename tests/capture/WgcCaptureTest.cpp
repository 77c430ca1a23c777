// WgcCapture's own logic against a scripted frame pool and scripted thread events:
// the newest-frame rule, pool re-creation, timestamps, the timer, closed and
// minimised windows, start failures and late events.
#include "capture/WgcCapture.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace tz {
namespace {

using test::LogCapture;
using Signal = IWgcWaiter::Signal;

// What the stand-ins share with the test; outlives the capture.
struct Pool {
    struct Spec {
        WgcSize content{1280, 720};
        int64_t time = 0; // 100 ns units
        WgcSize texture{1280, 720};
    };
    std::mutex mutex;
    std::deque<Spec> pending;
    int framesAlive = 0;
    int framesMade = 0;
    std::vector<WgcSize> recreated;
    std::vector<WgcSize> created;
    int devices = 0, starts = 0, closes = 0, unregisters = 0;
    std::function<void()> frameArrived, closedEvent;
    std::string throwAt; // the call that throws a WgcError
    bool cursorThrows = false, borderThrows = false, intervalThrows = false;
    bool frameThrowsOther = false;
    // Windows 11's rule: IsBorderRequired(false) takes effect only after borderless
    // capture was granted; a refused or never asked request leaves the border on.
    std::optional<WgcBorderAccess> borderAnswer = WgcBorderAccess::Allowed; // empty: no such request (Windows 10)
    int borderRequests = 0;
    bool borderlessGranted = false;
    int sessionsBeforeRequest = 0;
    bool borderShown = true;
    std::atomic<bool> windowAlive{true}, windowIconic{false};
    std::vector<std::vector<uint8_t>> pixels = std::vector<std::vector<uint8_t>>(64, std::vector<uint8_t>(4));

    void push(Spec s) {
        std::lock_guard lock(mutex);
        pending.push_back(s);
    }
};

// Its lifetime is what the tests measure: destroying the object is the act of giving the frame
// back to the pool.
class FakeFrame final : public IWgcFrame {
public:
    FakeFrame(Pool& p, Pool::Spec s, int index) : p_(p), s_(s), index_(index) {}
    ~FakeFrame() override {
        // The pool's mutex is not recursive, so a frame must not be destroyed by code that already
        // holds it.
        std::lock_guard lock(p_.mutex);
        --p_.framesAlive;
    }
    WgcSize contentSize() override { return s_.content; }
    int64_t systemRelativeTime() override { return s_.time; }
    void* texture() override { return p_.pixels[size_t(index_)].data(); }
    WgcSize textureSize() override { return s_.texture; }

private:
    Pool& p_;
    Pool::Spec s_;
    int index_;
};

class FakeRuntime final : public IWgcRuntime {
public:
    explicit FakeRuntime(Pool& p) : p_(p) {}
    void createDevice() override {
        maybeThrow("device");
        ++p_.devices;
    }
    WgcSize createItem(const CaptureTarget& target) override {
        maybeThrow("item");
        return {int32_t(target.patternWidth), int32_t(target.patternHeight)};
    }
    void createPoolAndSession(WgcSize size) override {
        maybeThrow("pool");
        p_.created.push_back(size);
        if (p_.borderRequests == 0) ++p_.sessionsBeforeRequest;
        p_.borderShown = true;
    }
    std::optional<WgcBorderAccess> requestBorderlessAccess() override {
        ++p_.borderRequests;
        if (p_.borderAnswer == WgcBorderAccess::Allowed) p_.borderlessGranted = true;
        return p_.borderAnswer;
    }
    void setCursorCaptureEnabled(bool) override {
        if (p_.cursorThrows) throw WgcError(int32_t(0x80004002), "sem interface");
    }
    void setBorderRequired(bool on) override {
        if (p_.borderThrows) throw WgcError(int32_t(0x80004002), "sem interface");
        p_.borderShown = on || !p_.borderlessGranted;
    }
    void setMinUpdateInterval(int64_t units) override {
        EXPECT_EQ(units, 10'000);
        if (p_.intervalThrows) throw WgcError(int32_t(0x80004002), "sem interface");
    }
    void registerHandlers(std::function<void()> frame, std::function<void()> closed) override {
        p_.frameArrived = std::move(frame);
        p_.closedEvent = std::move(closed);
    }
    void unregisterHandlers() override { ++p_.unregisters; }
    void startCapture() override {
        maybeThrow("start");
        ++p_.starts;
    }
    std::unique_ptr<IWgcFrame> tryGetNextFrame() override {
        maybeThrow("frame");
        if (p_.frameThrowsOther) throw std::bad_alloc();
        std::lock_guard lock(p_.mutex);
        if (p_.pending.empty()) return nullptr;
        Pool::Spec s = p_.pending.front();
        p_.pending.pop_front();
        ++p_.framesAlive;
        return std::make_unique<FakeFrame>(p_, s, p_.framesMade++ % 64);
    }
    void recreatePool(WgcSize size) override { p_.recreated.push_back(size); }
    void close() override { ++p_.closes; }
    bool windowExists(WindowHandle) override { return p_.windowAlive; }
    bool windowMinimized(WindowHandle) override { return p_.windowIconic; }

private:
    // The step names passed here are the values a test may put in throwAt; a name that matches no
    // step throws nothing.
    void maybeThrow(const char* step) {
        if (p_.throwAt == step) throw WgcError(int32_t(0x80070005), "Acesso negado");
    }
    Pool& p_;
};

// The thread's events as a queue; the test sees when the thread is idle again.
struct Events {
    std::mutex mutex;
    // Serves both directions: signal() wakes the capture thread in wait(), and wait() wakes the
    // test in idle(). That is why both sides use notify_all.
    std::condition_variable cv;
    std::deque<Signal> queue;
    bool waiting = false;
    bool valid = true;
    std::vector<int64_t> timers;
    int cancels = 0, resets = 0;
    std::atomic<int> started{0}, ended{0};

    // Blocks until the thread has taken every signal and waits again.
    bool idle() {
        // An empty queue is not enough, since it is also empty while the thread is still handling
        // the last signal; waiting must be true as well. After 5 s it returns false, so a stuck
        // thread fails the test instead of hanging it.
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(5), [&] { return queue.empty() && waiting; });
    }
};

class FakeWaiter final : public IWgcWaiter {
public:
    explicit FakeWaiter(Events& e) : e_(e) {}
    bool valid() const override { return e_.valid; }
    void signal(Signal which) override {
        {
            std::lock_guard lock(e_.mutex);
            e_.queue.push_back(which);
        }
        e_.cv.notify_all();
    }
    void reset() override {
        std::lock_guard lock(e_.mutex);
        e_.queue.clear();
        ++e_.resets;
    }
    Signal wait() override {
        std::unique_lock lock(e_.mutex);
        // Set and announced before blocking, so that idle() can return while the thread sleeps
        // here.
        e_.waiting = true;
        e_.cv.notify_all();
        e_.cv.wait(lock, [&] { return !e_.queue.empty(); });
        // Cleared under the same lock as the pop below. Otherwise idle() could see an empty queue
        // with waiting still true and return before the signal was handled.
        e_.waiting = false;
        const Signal s = e_.queue.front();
        e_.queue.pop_front();
        return s;
    }
    // No real timer runs. The value is only recorded, and a test that wants the timer to fire
    // sends Signal::Timer itself.
    void setTimer(int64_t units) override {
        std::lock_guard lock(e_.mutex);
        e_.timers.push_back(units);
    }
    void cancelTimer() override {
        std::lock_guard lock(e_.mutex);
        ++e_.cancels;
    }
    void threadStarted() override { ++e_.started; }
    void threadEnding() override { ++e_.ended; }

private:
    Events& e_;
};

// What one callback received. The pixel pointer is kept for comparison only, as the frame behind
// it may already have gone back to the pool.
struct Delivery {
    const uint8_t* pixels;
    uint32_t width, height, contentWidth, contentHeight;
    int64_t timestamp;
    bool repeated;
};

class WgcTest : public ::testing::Test {
protected:
    // At 10 MHz one tick is exactly one 100 ns unit, so frame times, clock readings and timer
    // values compare without conversion. The clock starts at 50 s.
    static constexpr int64_t kFreq = 10'000'000;
    WgcTest() : clock(kFreq, 50 * kFreq) { make(); }

    void make() {
        capture = std::make_shared<WgcCapture>(std::make_unique<FakeRuntime>(pool), std::make_unique<FakeWaiter>(events),
                                               clock);
    }
    bool start(CaptureKind kind = CaptureKind::Window) {
        CaptureTarget t;
        t.kind = kind;
        t.hwnd = kind == CaptureKind::Window ? 0x1234 : 0;
        t.hmonitor = kind == CaptureKind::Monitor ? 1 : 0;
        t.title = "Jogo é bom";
        t.patternWidth = 1280; // the item's size, for the stand-in
        t.patternHeight = 720;
        return capture->start(t, [this](CapturedImage& image, uint32_t cw, uint32_t ch, int64_t ts, bool repeated) {
            std::lock_guard lock(mutex);
            deliveries.push_back(
                {static_cast<const uint8_t*>(image.texture), image.width, image.height, cw, ch, ts, repeated});
            return deadline(ts);
        });
    }
    // A frame arrives in the pool and its event fires.
    void arrive(Pool::Spec s) {
        pool.push(s);
        pool.frameArrived();
        ASSERT_TRUE(events.idle());
    }
    void signal(Signal s) {
        {
            std::lock_guard lock(events.mutex);
            events.queue.push_back(s);
        }
        events.cv.notify_all();
        ASSERT_TRUE(events.idle());
    }
    std::vector<Delivery> taken() {
        std::lock_guard lock(mutex);
        return deliveries;
    }
    int64_t ms(int64_t n) const { return n * kFreq / 1000; }

    Pool pool;
    Events events;
    ManualClock clock;
    std::shared_ptr<WgcCapture> capture;
    std::mutex mutex;
    std::vector<Delivery> deliveries;
    std::function<int64_t(int64_t)> deadline = [](int64_t) { return int64_t(0); };
    LogCapture log;
};

TEST(WgcTime, Conversions) {
    // SystemRelativeTime to ticks: unchanged at 10 MHz, otherwise in two parts.
    EXPECT_EQ(wgcTimeToTicks(123'456'789'012, 10'000'000), 123'456'789'012);
    // 12'345'678 * 3 / 10 is 3'703'703.4; the fraction is dropped.
    EXPECT_EQ(wgcTimeToTicks(12'345'678, 3'000'000), 3'703'703);
    // Multiplying first would give 8.64e23, far beyond int64. Split, it is 86'400'000 whole
    // seconds times 1e9, which fits.
    EXPECT_EQ(wgcTimeToTicks(864'000'000'000'000, 1'000'000'000), 86'400'000'000'000'000); // 1000 days in ns
    // A wait in ticks as relative 100 ns units, at least one.
    EXPECT_EQ(ticksToTimerUnits(40'000, 10'000'000), 40'000);
    EXPECT_EQ(ticksToTimerUnits(4'000'000, 1'000'000'000), 40'000);
    // 3'000'001 ticks at 3 MHz are 10'000'003.3 units, again rounded down.
    EXPECT_EQ(ticksToTimerUnits(3'000'001, 3'000'000), 10'000'003);
    // Zero and negative waits both become 1, the value the timer test expects for a call that is
    // already overdue.
    EXPECT_EQ(ticksToTimerUnits(0, 10'000'000), 1);
    EXPECT_EQ(ticksToTimerUnits(-5'000, 10'000'000), 1);
}

TEST_F(WgcTest, OnlyTheNewestFrameIsDelivered) {
    ASSERT_TRUE(start());
    EXPECT_TRUE(log.has("WGC: capturando \"Jogo é bom\" (1280x720)"));
    EXPECT_EQ(pool.created, (std::vector<WgcSize>{{1280, 720}}));
    EXPECT_EQ(pool.starts, 1);

    // Pushed without an event, so both frames are pending when the thread wakes for the second one
    // and it has to choose.
    pool.push({{1280, 720}, 49 * kFreq});
    arrive({{1280, 720}, 50 * kFreq});
    EXPECT_EQ(events.started, 1);
    auto d = taken();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].pixels, pool.pixels[1].data()); // the second frame
    EXPECT_EQ(d[0].timestamp, 50 * kFreq);
    EXPECT_FALSE(d[0].repeated);
    EXPECT_EQ(pool.framesAlive, 1); // the older one went back at once, the delivered one is held
    EXPECT_EQ(capture->counters().framesTaken, 2u);
    EXPECT_EQ(capture->counters().framesDropped, 1u);

    // A frame event with nothing new delivers nothing; a wake repeats the held frame.
    signal(Signal::Frame);
    EXPECT_EQ(taken().size(), 1u);
    // Moves the clock well past the last timestamp, so the repeat can carry the plain clock
    // reading, 50 s + 30 ms, without being pushed forward.
    clock.advanceMs(30);
    signal(Signal::Wake);
    d = taken();
    ASSERT_EQ(d.size(), 2u);
    EXPECT_TRUE(d[1].repeated);
    EXPECT_EQ(d[1].pixels, pool.pixels[1].data());
    EXPECT_EQ(d[1].timestamp, clock.ticksNow());

    capture->stop();
    // The held frame must go back when the capture stops, not when the object is destroyed later.
    EXPECT_EQ(pool.framesAlive, 0);
    EXPECT_EQ(events.ended, 1);
    EXPECT_GE(pool.closes, 1);
    EXPECT_TRUE(log.has("WGC: 2 frames tirados do pool, 1 descartados por haver um mais novo, 1 repetidos com a fonte "
                        "parada"));
}

// Before the first frame there is no picture to repeat, so neither a wake nor the timer may call
// the callback.
TEST_F(WgcTest, NothingHeldNothingRepeated) {
    ASSERT_TRUE(start());
    signal(Signal::Wake);
    signal(Signal::Timer);
    EXPECT_TRUE(taken().empty());
}

TEST_F(WgcTest, TimestampsGrowByAtLeastOneMillisecond) {
    ASSERT_TRUE(start());
    arrive({{1280, 720}, 40 * kFreq});
    arrive({{1280, 720}, 40 * kFreq}); // not later than the last delivery
    arrive({{1280, 720}, 40 * kFreq - 5});
    // The clock starts at 50 s. Left there, the repeat would be stamped 50 s and the 41 s frame
    // after it would no longer be later.
    clock.setTicks(40 * kFreq); // a repeat at a clock reading that is not later either
    signal(Signal::Wake);
    arrive({{1280, 720}, 41 * kFreq});
    std::vector<int64_t> stamps;
    for (auto& d : taken()) stamps.push_back(d.timestamp);
    // The second, third and fourth deliveries are not later than the one before, so each gets the
    // previous stamp plus 1 ms. The last, at 41 s, is later and keeps its own time.
    EXPECT_EQ(stamps, (std::vector<int64_t>{40 * kFreq, 40 * kFreq + ms(1), 40 * kFreq + ms(2), 40 * kFreq + ms(3),
                                            41 * kFreq}));
}

TEST_F(WgcTest, TimerFollowsTheDeadlineNeverSoonerThanFourMilliseconds) {
    ASSERT_TRUE(start());
    clock.setTicks(50 * kFreq);
    // The expected timer is the later of the deadline and frame + 4 ms, minus the clock, but at
    // least 1. With a deadline at +2 ms and the clock at the frame, that is 4 ms, or 40'000 units.
    // With the clock at +10 ms, frame + 4 ms is 6 ms ago, which gives 1.
    struct Case {
        bool none;                  // the callback wants no call
        int64_t deadlineAfterFrame; // ticks after the frame's timestamp
        int64_t nowAfterFrame;      // the clock when the timer is set
        int64_t expected;           // 100 ns units
    } cases[] = {
        {false, ms(16), 0, ms(16)},   // a future deadline
        {false, -ms(100), 0, ms(4)},  // already past: 4 ms after the delivery
        {false, ms(2), 0, ms(4)},     // sooner than 4 ms
        {false, -ms(100), ms(10), 1}, // even those 4 ms have passed: at once
        {true, 0, 0, 0},              // cancelled
    };
    int64_t t = 50 * kFreq;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        // A second between cases keeps each frame later than the last delivery, so its timestamp
        // is passed on unchanged.
        t += kFreq;
        deadline = [&](int64_t ts) {
            // The clock is moved inside the callback because the capture works out the wait after
            // the callback returns.
            clock.setTicks(ts + c.nowAfterFrame);
            return c.none ? int64_t(0) : ts + c.deadlineAfterFrame;
        };
        const size_t timers = events.timers.size();
        const int cancels = events.cancels;
        arrive({{1280, 720}, t});
        if (c.none) {
            EXPECT_EQ(events.timers.size(), timers);
            EXPECT_EQ(events.cancels, cancels + 1);
        } else {
            ASSERT_EQ(events.timers.size(), timers + 1);
            EXPECT_EQ(events.timers.back(), c.expected);
        }
    }
    // The timer's firing brings a repeat of the held frame.
    deadline = [](int64_t) { return int64_t(0); };
    clock.advanceMs(100);
    signal(Signal::Timer);
    EXPECT_TRUE(taken().back().repeated);
}

TEST_F(WgcTest, ASizeChangeRecreatesThePoolAndTheFrameStillGoesOut) {
    ASSERT_TRUE(start());
    // The content has shrunk to 1000x700 but still lies in a 1280x720 buffer, as happens just
    // after a resize.
    arrive({{1000, 700}, 51 * kFreq, {1280, 720}});
    EXPECT_EQ(pool.recreated, (std::vector<WgcSize>{{1000, 700}}));
    auto d = taken();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].contentWidth, 1000u);
    EXPECT_EQ(d[0].contentHeight, 700u);
    EXPECT_EQ(d[0].width, 1280u); // the old pool's buffer
    arrive({{1000, 700}, 52 * kFreq, {1000, 700}});
    // The content now matches the pool made for the first frame, so nothing is created again.
    EXPECT_EQ(pool.recreated.size(), 1u);
    // An empty frame is dropped without a delivery.
    arrive({{0, 700}, 53 * kFreq});
    EXPECT_EQ(taken().size(), 2u);
    // The frame still alive is the earlier good one; the empty frame must not replace it as the
    // picture to repeat.
    EXPECT_EQ(pool.framesAlive, 1);
}

TEST_F(WgcTest, ClosedAndMinimisedWindows) {
    ASSERT_TRUE(start(CaptureKind::Window));
    EXPECT_FALSE(capture->isClosed());
    pool.windowIconic = true;
    EXPECT_TRUE(capture->isMinimized());
    pool.windowAlive = false; // destroyed before the item reports it
    EXPECT_TRUE(capture->isClosed());
    // The window exists again, so the next isClosed() can be true only because of the item's
    // closed event.
    pool.windowAlive = true;
    pool.closedEvent();
    EXPECT_TRUE(capture->isClosed());
    // The held frame is still repeated when the pipeline asks.
    arrive({{1280, 720}, 51 * kFreq});
    clock.setTicks(52 * kFreq);
    signal(Signal::Wake);
    EXPECT_TRUE(taken().back().repeated);

    // A monitor: only the item's report counts, and it is never minimised.
    ASSERT_TRUE(start(CaptureKind::Monitor));
    EXPECT_FALSE(capture->isClosed()); // cleared by start
    // windowIconic is still true from above, so the two checks below show that a monitor ignores
    // both window flags.
    pool.windowAlive = false;
    EXPECT_FALSE(capture->isClosed());
    EXPECT_FALSE(capture->isMinimized());
    pool.closedEvent();
    EXPECT_TRUE(capture->isClosed());
}

TEST_F(WgcTest, LateEventsAfterDestructionDoNothing) {
    ASSERT_TRUE(start());
    // Copies stand for events already under way when the capture goes: the callables stay alive
    // while the object they were made for does not.
    auto frameArrived = pool.frameArrived;
    auto closed = pool.closedEvent;
    capture.reset();
    frameArrived();
    closed();
    EXPECT_EQ(pool.framesAlive, 0);
}

TEST_F(WgcTest, StartFailures) {
    // threadRan says whether the failing step comes after the capture thread has been started.
    // Only "start" does, and then the thread must have ended by the time start() returns.
    struct Case {
        std::string throwAt;
        bool threadRan;
    } cases[] = {{"device", false}, {"item", false}, {"pool", false}, {"start", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.throwAt);
        pool.throwAt = c.throwAt;
        const int ended = events.ended;
        log.clear();
        EXPECT_FALSE(start());
        EXPECT_TRUE(log.has("WGC: falha ao iniciar captura: Acesso negado (0x80070005)"));
        EXPECT_FALSE(log.hasSubstring("capturando"));
        EXPECT_EQ(events.ended, ended + (c.threadRan ? 1 : 0));
    }
    pool.throwAt.clear();
    ASSERT_TRUE(start());
    ASSERT_TRUE(start()); // a second start stops the first; the WinRT device is made once
    // The "item" case was the first to get past device creation, and every later start, failed or
    // not, used that same device.
    EXPECT_EQ(pool.devices, 1);

    // Refused options: only the border is logged.
    pool.cursorThrows = pool.borderThrows = pool.intervalThrows = true;
    log.clear();
    EXPECT_TRUE(start());
    EXPECT_EQ(log.count("WGC: IsBorderRequired(false) indisponível"), 1u);
    EXPECT_TRUE(log.hasSubstring("WGC: capturando"));

    events.valid = false;
    log.clear();
    EXPECT_FALSE(start());
    EXPECT_TRUE(log.has("WGC: não foi possível criar os eventos do thread de captura"));
}

// Windows 11 keeps the yellow border unless the program was granted borderless capture
// before: asked once, before the first session, its answer logged.
TEST_F(WgcTest, TheBorderGoesOnlyOnceBorderlessCaptureWasGranted) {
    struct Case {
        std::optional<WgcBorderAccess> answer;
        bool borderShown;
        const char* line; // null: nothing logged about it
    } cases[] = {
        {WgcBorderAccess::Allowed, false, "WGC: captura sem a borda amarela: permitida"},
        {WgcBorderAccess::DeniedByUser, true, "WGC: captura sem a borda amarela: negada pelo usuário"},
        {WgcBorderAccess::NoAnswer, true, "WGC: captura sem a borda amarela: sem resposta do Windows"},
        {std::nullopt, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line ? c.line : "Windows 10");
        pool.borderAnswer = c.answer;
        pool.borderRequests = pool.sessionsBeforeRequest = 0;
        pool.borderlessGranted = false;
        make();
        log.clear();
        ASSERT_TRUE(start());
        EXPECT_EQ(pool.sessionsBeforeRequest, 0) << "asked before the first session";
        EXPECT_EQ(pool.borderShown, c.borderShown);
        ASSERT_TRUE(start()); // the next session: not asked again
        EXPECT_EQ(pool.borderRequests, 1);
        EXPECT_EQ(pool.borderShown, c.borderShown);
        if (c.line)
            EXPECT_EQ(log.count(c.line), 1u);
        else
            EXPECT_FALSE(log.hasSubstring("borda amarela"));
        capture->stop();
    }
}

TEST_F(WgcTest, ErrorsOnTheThreadAreLoggedAndTheThreadGoesOn) {
    ASSERT_TRUE(start());
    pool.throwAt = "frame";
    // A wake also makes the thread ask the pool for a frame, so no frame event is needed to reach
    // the scripted error.
    signal(Signal::Wake);
    EXPECT_TRUE(log.has("WGC: erro no frame: Acesso negado (0x80070005)"));
    pool.throwAt.clear();
    pool.frameThrowsOther = true;
    signal(Signal::Wake);
    EXPECT_TRUE(log.has("WGC: exceção inesperada no thread de captura"));
    pool.frameThrowsOther = false;
    arrive({{1280, 720}, 51 * kFreq});
    // Exactly one: the two failed rounds delivered nothing, and the thread was still there to take
    // the frame after them.
    EXPECT_EQ(taken().size(), 1u);
}

} // namespace
} // namespace tz
