// The Windows part of the platform capture: windows and monitors through
// Windows.Graphics.Capture.
#include "capture/PlatformCapture.h"
#include "capture/WgcCapture.h"

namespace tz {

std::shared_ptr<ICapture> createWindowCapture(VideoDevice& device, IClock& clock) {
    return std::make_shared<WgcCapture>(createWgcRuntime(device), createWgcWaiter(), clock);
}

bool platformCaptureSupported() { return wgcSupported(); }

} // namespace tz
