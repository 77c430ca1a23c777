#pragma once
// Monotonic time in ticks. Everything that the program times (back-off, time-outs,
// pacing, repeats, hysteresis) reads one IClock, so tests can drive time by hand.
#include <atomic>
#include <cstdint>

namespace tz {

class IClock {
public:
    virtual ~IClock() = default;
    virtual int64_t ticksNow() const = 0;
    virtual int64_t ticksPerSecond() const = 0;

    int64_t msToTicks(int64_t ms) const { return ms * ticksPerSecond() / 1000; }
    int64_t ticksToMs(int64_t ticks) const { return ticks * 1000 / ticksPerSecond(); }
};

// The platform's monotonic clock (QueryPerformanceCounter on Windows,
// CLOCK_MONOTONIC with 10^9 ticks per second on Linux). Lives for the whole process.
IClock& systemClock();

// A clock that only moves when told to. Safe to read from several threads.
class ManualClock final : public IClock {
public:
    explicit ManualClock(int64_t ticksPerSecond = 10'000'000, int64_t start = 1'000'000'000)
        : freq_(ticksPerSecond), now_(start) {}
    int64_t ticksNow() const override { return now_.load(); }
    int64_t ticksPerSecond() const override { return freq_; }
    void advanceMs(int64_t ms) { now_ += msToTicks(ms); }
    void advanceTicks(int64_t ticks) { now_ += ticks; }
    void setTicks(int64_t ticks) { now_ = ticks; }

private:
    int64_t freq_;
    std::atomic<int64_t> now_;
};

} // namespace tz
