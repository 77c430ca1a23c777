// The Linux part of the platform capture: X11 windows and monitors.
#include "capture/PlatformCapture.h"
#include "capture/linux/X11Capture.h"

namespace tz {

std::shared_ptr<ICapture> createWindowCapture(VideoDevice&, IClock& clock) {
    return std::make_shared<X11Capture>(clock);
}

// The test pattern needs nothing from the system, so there is always something to capture.
bool platformCaptureSupported() { return true; }

} // namespace tz
