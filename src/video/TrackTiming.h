#pragma once
// Per-session timing of one track: the frame-rate limiter and the schedule of
// re-encodes of a still picture. Times are clock ticks.
#include <cstdint>

namespace tz {

// Lets through at most config.fps frames per second on average, with a little slack
// for capture jitter and a credit of at most two frame intervals.
struct FramePacer {
    FramePacer(int64_t frequency, uint32_t fps);

    // True when the frame at `timestamp` is due (and takes one interval of credit).
    bool take(int64_t timestamp);
    // The frame at `timestamp` goes out whether due or not; its interval is taken from
    // the credit, down to one interval below zero, so the frames after it make up
    // for it and the average rate holds.
    void force(int64_t timestamp);

    int64_t interval;
    int64_t slack;
    int64_t cap;
    int64_t credit = 0;
    int64_t last = 0;
    bool started = false;

private:
    void accrue(int64_t timestamp);
};

// While the picture changed (or a key frame went out) within the last 1.5 s, an
// unchanged picture is re-encoded at the full frame rate, no sooner than 50 ms after
// the last real frame; after that once a second.
struct RepeatSchedule {
    static constexpr int64_t kVeryOld = -(int64_t(1) << 61);

    RepeatSchedule(int64_t frequency, uint32_t fps);

    // When the next repeat is due (meaningful once something was encoded).
    int64_t next() const;
    // Whether a repeated frame at `timestamp` should be encoded.
    bool repeatDue(int64_t timestamp) const;
    // The time this track wants to be called again: 1 (at once) before the first
    // encode, else next() and at least 1.
    int64_t wish() const;

    int64_t fullRate;
    int64_t slack;
    int64_t afterSource;
    int64_t activeWindow;
    int64_t idleInterval;
    int64_t lastSource = kVeryOld;
    int64_t lastKeyframe = kVeryOld;
    int64_t lastEncoded = kVeryOld;
    bool hasEncoded = false;
};

} // namespace tz
