// The Windows capture object: windows and monitors through Windows.Graphics.Capture,
// and the test pattern, behind one ICapture that the pipeline keeps for the whole run.
#include "capture/PlatformCapture.h"
#include "capture/TestPattern.h"
#include "capture/WgcCapture.h"

#include <atomic>

namespace tz {
namespace {

class PlatformCapture final : public ICapture {
public:
    PlatformCapture(VideoDevice& device, IClock& clock)
        : wgc_(std::make_shared<WgcCapture>(createWgcRuntime(device), createWgcWaiter(), clock)),
          pattern_(device, clock) {}
    ~PlatformCapture() override { stop(); }

    bool start(const CaptureTarget& target, FrameCallback callback) override {
        stop();
        ICapture* chosen =
            target.kind == CaptureKind::TestPattern ? static_cast<ICapture*>(&pattern_) : wgc_.get();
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
    std::shared_ptr<WgcCapture> wgc_; // shared: its event handlers hold weak references
    TestPatternCapture pattern_;
    std::atomic<ICapture*> active_{nullptr};
};

} // namespace

std::shared_ptr<ICapture> createPlatformCapture(VideoDevice& device, IClock& clock) {
    return std::make_shared<PlatformCapture>(device, clock);
}

bool platformCaptureSupported() { return wgcSupported(); }

} // namespace tz
