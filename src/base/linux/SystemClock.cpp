/*
 * Gives the program a clock that counts nanoseconds from CLOCK_MONOTONIC, so that setting the wall
 * clock does not make measured intervals jump.
 */
#include "base/Clock.h"

#include <time.h>

namespace tz {
namespace {

class MonotonicClock final : public IClock {
public:
    int64_t ticksNow() const override {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
    }
    int64_t ticksPerSecond() const override { return 1'000'000'000; }
};

} // namespace

IClock& systemClock() {
    static MonotonicClock clock;
    return clock;
}

} // namespace tz
