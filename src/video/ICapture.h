#pragma once
// The capture source as the video pipeline sees it: one window, monitor or test
// pattern at a time, delivering frames on a capture thread of its own.
#include "base/Clock.h"
#include "video/CaptureTarget.h"
#include "video/VideoSurface.h"

#include <cstdint>
#include <functional>

namespace tz {

// Called on the capture thread for every delivered frame.
// - `image`: the held frame (BGRA); it stays valid and unchanged until the callback
//   returns. Its width and height are the buffer's, which may be larger than the
//   content.
// - `contentWidth` x `contentHeight`: the picture inside the top-left of `image`.
// - `timestamp`: clock ticks (the IClock the capture was made with); each delivery
//   is at least 1 ms later than the one before.
// - `repeated`: true when the held frame is delivered again because the source sent
//   nothing new (after a wake or a deadline).
// Returns the earliest clock time at which the callback wants to run again even
// without a new frame (the capture then re-delivers the held frame as a repeat, never
// sooner than 4 ms after this delivery), or 0 for never.
using FrameCallback = std::function<int64_t(CapturedImage& image, uint32_t contentWidth,
                                            uint32_t contentHeight, int64_t timestamp,
                                            bool repeated)>;

class ICapture {
public:
    virtual ~ICapture() = default;

    // Stops whatever ran, then captures `target` and calls `callback` on the capture
    // thread for each delivered frame. False on any failure (logged); the object is
    // then idle and the callback dropped.
    virtual bool start(const CaptureTarget& target, FrameCallback callback) = 0;
    // When it returns, the capture thread has ended and no callback runs any more.
    // Safe to call when idle.
    virtual void stop() = 0;
    // Any thread: deliver a frame now, the newest new frame if there is one, else the
    // held frame as a repeat (nothing before the first frame).
    virtual void wake() = 0;
    // Any thread: a window target whose window is minimised; false for a monitor.
    virtual bool isMinimized() const = 0;
    // Any thread: the source went away (window destroyed, monitor removed).
    virtual bool isClosed() const = 0;
};

} // namespace tz
