/*
 * Counts time with the Windows performance counter, whose frequency is read once, when the clock
 * is first asked for.
 */
#include "base/Clock.h"

#include <windows.h>

namespace tz {
namespace {

class PerformanceCounterClock final : public IClock {
public:
    PerformanceCounterClock() {
        LARGE_INTEGER f{};
        QueryPerformanceFrequency(&f);
        // At least 1, so that dividing by ticksPerSecond() cannot divide by zero.
        freq_ = f.QuadPart > 0 ? f.QuadPart : 1;
    }
    int64_t ticksNow() const override {
        LARGE_INTEGER c{};
        QueryPerformanceCounter(&c);
        return c.QuadPart;
    }
    int64_t ticksPerSecond() const override { return freq_; }

private:
    int64_t freq_ = 1;
};

} // namespace

IClock& systemClock() {
    static PerformanceCounterClock clock;
    return clock;
}

} // namespace tz
