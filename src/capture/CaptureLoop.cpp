/*
 * Runs the capture thread: run() waits until a wake, the pipeline's deadline or the source's next
 * frame is due, then handle() asks the source for a new picture and deliver() stamps it and calls
 * the pipeline. The callback's return value sets the timer for a later round. The mutex guards
 * only the stop and wake flags; the source, the callback and the held frame are used without it,
 * so prepare() and the clean-up in stop() need the thread not to be running.
 */
#include "capture/CaptureLoop.h"

#include "base/Log.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>

namespace tz {

CaptureLoop::CaptureLoop(IClock& clock, std::string prefix)
    : clock_(clock), prefix_(std::move(prefix)), step_(std::max<int64_t>(1, clock.ticksPerSecond() / 1000)) {}

CaptureLoop::~CaptureLoop() { stop(); }

void CaptureLoop::prepare(FrameSource& source, FrameCallback callback) {
    source_ = &source;
    callback_ = std::move(callback);
    held_ = {};
    hasHeld_ = false;
    contentWidth_ = contentHeight_ = 0;
    frameTime_ = 0;
    lastDelivered_ = 0;
    timerAt_ = 0;
    taken_ = dropped_ = repeated_ = 0;
    std::lock_guard lock(mutex_);
    stopRequested_ = false;
    woken_ = false;
}

void CaptureLoop::start(FrameSource& source, FrameCallback callback) {
    stop();
    prepare(source, std::move(callback));
    thread_ = std::thread([this] { run(); });
}

// The join comes before the clean-up because the thread uses the source, callback and held frame
// without the lock. Must not be called from the callback, since a thread cannot join itself. The
// counters keep their values until the next prepare().
void CaptureLoop::stop() {
    if (thread_.joinable()) {
        {
            std::lock_guard lock(mutex_);
            stopRequested_ = true;
        }
        cv_.notify_all();
        thread_.join();
        logSummary();
    }
    timerAt_ = 0;
    callback_ = nullptr;
    held_ = {};
    hasHeld_ = false;
    source_ = nullptr;
}

void CaptureLoop::logSummary() const {
    logFormat("{} {} frames tirados do pool, {} descartados por haver um mais novo, {} repetidos com a fonte parada",
              prefix_, taken_.load(), dropped_.load(), repeated_.load());
}

void CaptureLoop::wake() {
    {
        std::lock_guard lock(mutex_);
        // A wake that arrives while the thread is busy in handle() is found on the next round;
        // several before that count as one.
        woken_ = true;
    }
    cv_.notify_all();
}

void CaptureLoop::handle(Wakeup why) {
    if (!source_) return;
    CapturedImage image{};
    uint32_t cw = 0, ch = 0;
    int64_t frameTime = 0;
    if (source_->acquire(image, cw, ch, frameTime)) {
        held_ = image;
        hasHeld_ = true;
        contentWidth_ = cw;
        contentHeight_ = ch;
        frameTime_ = frameTime;
        deliver(false);
    } else if (hasHeld_ && why != Wakeup::Frame) {
        deliver(true);
    }
}

void CaptureLoop::deliver(bool repeat) {
    int64_t timestamp;
    if (repeat) {
        timestamp = std::max(clock_.ticksNow(), lastDelivered_ + step_);
        ++repeated_;
    } else {
        // With 10,000,000 ticks per second step_ is 10,000: a frame made at 495,000 after a
        // delivery at 500,000 is stamped 510,000.
        timestamp = std::max(frameTime_, lastDelivered_ + step_);
    }
    lastDelivered_ = timestamp;
    // A copy per call: whatever the callee does to the record, the held frame stays as it is.
    CapturedImage image = held_;
    const int64_t deadline = callback_ ? callback_(image, contentWidth_, contentHeight_, timestamp, repeat) : 0;
    // Never sooner than 4 ms after this delivery; a moment already past fires at once.
    timerAt_ = deadline == 0 ? 0 : std::max(deadline, timestamp + 4 * step_);
}

void CaptureLoop::run() {
    const int64_t freq = clock_.ticksPerSecond();
    auto ticksToDuration = [freq](int64_t ticks) {
        // Rounded up, so a wait never ends just before its moment and spins.
        const long double ns = (long double)ticks * 1e9L / (long double)freq;
        return std::chrono::nanoseconds(int64_t(ns) + 1);
    };
    for (;;) {
        Wakeup why = Wakeup::Frame;
        {
            std::unique_lock lock(mutex_);
            for (;;) {
                if (stopRequested_) return;
                if (woken_) {
                    woken_ = false;
                    why = Wakeup::Wake;
                    break;
                }
                const int64_t now = clock_.ticksNow();
                const int64_t timer = timerAt_.load();
                // Tested before the source's frame because a Frame wake-up does not repeat the
                // held picture; handle() asks the source first either way, so a new picture due at
                // the same moment still goes out.
                if (timer != 0 && now >= timer) {
                    timerAt_ = 0; // fires once
                    why = Wakeup::Timer;
                    break;
                }
                // The source must move this moment on once asked, or the loop goes round without
                // waiting.
                const int64_t next = source_ ? source_->nextFrameAt() : 0;
                if (next != 0 && now >= next) {
                    why = Wakeup::Frame;
                    break;
                }
                int64_t until = std::numeric_limits<int64_t>::max();
                if (timer != 0) until = timer;
                if (next != 0) until = std::min(until, next);
                if (until == std::numeric_limits<int64_t>::max())
                    cv_.wait(lock);
                else
                    cv_.wait_for(lock, ticksToDuration(until - now));
            }
        }
        try {
            // Runs without the lock, so a slow callback does not hold up wake().
            handle(why);
        } catch (const std::exception& e) {
            logFormat("{} erro no frame: {}", prefix_, e.what());
        } catch (...) {
            logFormat("{} exceção inesperada no thread de captura", prefix_);
        }
    }
}

} // namespace tz
