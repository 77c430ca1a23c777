// The Linux capture object: X11 windows and monitors, and the test pattern, behind
// one ICapture that the pipeline keeps for the whole run.
#include "capture/PlatformCapture.h"
#include "capture/TestPattern.h"
#include "capture/linux/X11Capture.h"

#include <atomic>

namespace tz {
namespace {

class PlatformCapture final : public ICapture {
public:
    PlatformCapture(VideoDevice& device, IClock& clock) : x11_(clock), pattern_(device, clock) {}
    ~PlatformCapture() override { stop(); }

    bool start(const CaptureTarget& target, FrameCallback callback) override {
        stop();
        ICapture* chosen = target.kind == CaptureKind::TestPattern ? static_cast<ICapture*>(&pattern_) : &x11_;
        if (!chosen->start(target, std::move(callback))) return false;
        active_ = chosen;
        return true;
    }
    void stop() override {
        if (ICapture* a = active_.exchange(nullptr)) a->stop();
    }
    // Both captures live as long as this object, so a call racing a change of source
    // reaches one that is idle at worst.
    void wake() override {
        if (ICapture* a = active_.load()) a->wake();
    }
    bool isMinimized() const override {
        ICapture* a = active_.load();
        return a && a->isMinimized();
    }
    bool isClosed() const override {
        ICapture* a = active_.load();
        return a && a->isClosed();
    }

private:
    X11Capture x11_;
    TestPatternCapture pattern_;
    std::atomic<ICapture*> active_{nullptr};
};

} // namespace

std::shared_ptr<ICapture> createPlatformCapture(VideoDevice& device, IClock& clock) {
    return std::make_shared<PlatformCapture>(device, clock);
}

// The test pattern needs nothing from the system, so there is always something to capture.
bool platformCaptureSupported() { return true; }

} // namespace tz
