/*
 * Sends each call to the source active_ points at, which is set only after a successful start and
 * cleared by stop, so with no source running wake does nothing and both state queries answer
 * false.
 */
#include "capture/CaptureSwitch.h"

#include "capture/PlatformCapture.h"

namespace tz {

CaptureSwitch::CaptureSwitch(std::shared_ptr<ICapture> windows, VideoDevice& device, IClock& clock)
    : windows_(std::move(windows)), pattern_(device, clock) {}

CaptureSwitch::~CaptureSwitch() { stop(); }

bool CaptureSwitch::start(const CaptureTarget& target, FrameCallback callback) {
    stop();
    ICapture* chosen = target.kind == CaptureKind::TestPattern ? static_cast<ICapture*>(&pattern_) : windows_.get();
    if (!chosen || !chosen->start(target, std::move(callback))) return false;
    active_ = chosen;
    return true;
}

void CaptureSwitch::stop() {
    // The exchange clears the pointer before stopping, so of two racing stop calls only one stops
    // the source.
    if (ICapture* a = active_.exchange(nullptr)) a->stop();
}

void CaptureSwitch::wake() {
    if (ICapture* a = active_.load()) a->wake();
}

bool CaptureSwitch::isMinimized() const {
    ICapture* a = active_.load();
    return a && a->isMinimized();
}

bool CaptureSwitch::isClosed() const {
    ICapture* a = active_.load();
    return a && a->isClosed();
}

std::shared_ptr<ICapture> createPlatformCapture(VideoDevice& device, IClock& clock) {
    return std::make_shared<CaptureSwitch>(createWindowCapture(device, clock), device, clock);
}

} // namespace tz
