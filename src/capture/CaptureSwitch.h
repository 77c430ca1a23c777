#pragma once
// The one capture object the pipeline keeps for the whole run: the test pattern for
// test-pattern targets, the platform's capture of windows and monitors for the others.
// Both live as long as the switch, so a call racing a change of source reaches one
// that is idle at worst.
#include "base/Clock.h"
#include "capture/TestPattern.h"
#include "video/ICapture.h"
#include "video/VideoSurface.h"

#include <atomic>
#include <memory>

namespace tz {

class CaptureSwitch final : public ICapture {
public:
    // `windows` captures windows and monitors; the pattern is made on `device`.
    CaptureSwitch(std::shared_ptr<ICapture> windows, VideoDevice& device, IClock& clock);
    ~CaptureSwitch() override;
    CaptureSwitch(const CaptureSwitch&) = delete;
    CaptureSwitch& operator=(const CaptureSwitch&) = delete;

    bool start(const CaptureTarget& target, FrameCallback callback) override;
    void stop() override;
    void wake() override;
    bool isMinimized() const override;
    bool isClosed() const override;

private:
    std::shared_ptr<ICapture> windows_; // shared: the Windows capture's event handlers hold weak references
    TestPatternCapture pattern_;
    std::atomic<ICapture*> active_{nullptr};
};

} // namespace tz
