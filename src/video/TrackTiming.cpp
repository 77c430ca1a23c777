/*
 * Decides from clock ticks which frames of a track are due. The pacer earns credit as time passes
 * and spends one interval per frame; the schedule derives the next repeat from the last source,
 * key and encoded times, which its user must keep current.
 */
#include "video/TrackTiming.h"

#include <algorithm>

namespace tz {

namespace {
// A frame rate of 0 would divide by zero; such a track paces at one frame a second.
int64_t framePeriod(int64_t frequency, uint32_t fps) {
    return frequency / std::max<int64_t>(fps, 1);
}
} // namespace

FramePacer::FramePacer(int64_t frequency, uint32_t fps)
    : interval(framePeriod(frequency, fps)), slack(interval / 4), cap(2 * interval) {}

void FramePacer::accrue(int64_t timestamp) {
    if (!started) {
        started = true;
        credit = interval;
    } else {
        credit = std::min(credit + std::max<int64_t>(0, timestamp - last), cap);
    }
    last = timestamp;
}

bool FramePacer::take(int64_t timestamp) {
    accrue(timestamp);
    // With 1000 ticks a second and 30 fps, interval is 33 and slack 8. After a frame leaves credit
    // 0, one 16 ticks later fails (24 < 33) and one at 32 passes (40), leaving credit -1.
    if (credit + slack < interval) return false;
    credit -= interval;
    return true;
}

void FramePacer::force(int64_t timestamp) {
    accrue(timestamp);
    credit = std::max(credit - interval, -interval);
}

RepeatSchedule::RepeatSchedule(int64_t frequency, uint32_t fps)
    : fullRate(framePeriod(frequency, fps)),
      slack(fullRate / 4),
      afterSource(frequency * 50 / 1000),
      activeWindow(frequency * 1500 / 1000),
      idleInterval(frequency) {}

int64_t RepeatSchedule::next() const {
    int64_t due = std::max(lastSource + afterSource, lastEncoded + fullRate);
    // The window is tested against the due time, not the present, so the slower rate begins with
    // the first repeat that would fall outside it.
    if (std::max(lastSource, lastKeyframe) + activeWindow < due)
        due = std::max(lastSource + afterSource, lastEncoded + idleInterval);
    return due;
}

bool RepeatSchedule::repeatDue(int64_t timestamp) const {
    return !hasEncoded || timestamp + slack >= next();
}

int64_t RepeatSchedule::wish() const {
    return hasEncoded ? std::max<int64_t>(next(), 1) : 1;
}

} // namespace tz
