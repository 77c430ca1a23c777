#pragma once
// The capture thread shared by every source of pictures in memory: it looks at the
// source on the source's own schedule, on a wake and at the deadline the pipeline
// returned, hands over only the newest picture, re-delivers the held one when the
// pipeline asks and nothing changed, and keeps timestamps strictly growing.
#include "base/Clock.h"
#include "video/ICapture.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace tz {

// What the capture thread asks of a source. Called on the capture thread only.
class FrameSource {
public:
    virtual ~FrameSource() = default;
    // Takes the source's newest picture if it has one that was not taken before.
    // `image` must stay valid and unchanged until the next call that returns true.
    // `frameTime` is when the picture was made, in clock ticks.
    virtual bool acquire(CapturedImage& image, uint32_t& contentWidth, uint32_t& contentHeight,
                         int64_t& frameTime) = 0;
    // When the source has (or should be looked at for) its next picture; 0 = only
    // when woken or at the deadline.
    virtual int64_t nextFrameAt() const = 0;
};

class CaptureLoop {
public:
    enum class Wakeup { Frame, Wake, Timer };

    struct Counters {
        uint64_t framesTaken = 0;
        uint64_t framesDropped = 0;
        uint64_t framesRepeated = 0;
    };

    // `prefix` starts every log line ("X11:", "Padrão de teste:").
    CaptureLoop(IClock& clock, std::string prefix);
    ~CaptureLoop();
    CaptureLoop(const CaptureLoop&) = delete;
    CaptureLoop& operator=(const CaptureLoop&) = delete;

    // Makes `source` and `callback` current and zeroes the counters, the held frame,
    // the last timestamp and the timer. `start` also runs the thread; tests that drive
    // the loop by hand call `prepare` and then `handle`.
    void prepare(FrameSource& source, FrameCallback callback);
    void start(FrameSource& source, FrameCallback callback);
    // Ends the thread (if any), logs the summary line, drops the callback and the
    // held frame. Safe when idle.
    void stop();
    bool running() const { return thread_.joinable(); }

    // Any thread: deliver now.
    void wake();

    // One wake-up of the capture thread: the newest new frame if the source has one,
    // else (not for a Frame wake-up) the held frame as a repeat.
    void handle(Wakeup why);

    // The source counts what it took from its producer and what it skipped for a newer one.
    void countTaken(uint64_t n) { taken_ += n; }
    void countDropped(uint64_t n) { dropped_ += n; }

    Counters counters() const { return {taken_.load(), dropped_.load(), repeated_.load()}; }
    // "<prefix> N frames tirados do pool, ...": what stop logs after its own thread;
    // a source that runs its own thread around `handle` logs it when that thread ends.
    void logSummary() const;
    // When the thread will wake for the pipeline's deadline; 0 = no timer.
    int64_t timerAt() const { return timerAt_.load(); }
    int64_t lastDelivered() const { return lastDelivered_; }

private:
    void run();
    void deliver(bool repeat);

    IClock& clock_;
    const std::string prefix_;
    const int64_t step_; // one millisecond in ticks

    FrameSource* source_ = nullptr;
    FrameCallback callback_;
    CapturedImage held_{};
    bool hasHeld_ = false;
    uint32_t contentWidth_ = 0;
    uint32_t contentHeight_ = 0;
    int64_t frameTime_ = 0;
    int64_t lastDelivered_ = 0;
    std::atomic<int64_t> timerAt_{0};
    std::atomic<uint64_t> taken_{0}, dropped_{0}, repeated_{0};

    std::mutex mutex_;
    std::condition_variable cv_;
    bool stopRequested_ = false;
    bool woken_ = false;
    std::thread thread_;
};

} // namespace tz
