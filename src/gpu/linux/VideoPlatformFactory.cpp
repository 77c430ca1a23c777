// The platform of the Linux build. Kept apart from LinuxVideoPlatform.cpp so that
// code using the platform class with its own capture does not need tz_capture.
#include "capture/PlatformCapture.h"
#include "gpu/VideoPlatform.h"
#include "gpu/linux/LinuxVideoPlatform.h"

namespace tz {

std::unique_ptr<IVideoPlatform> createVideoPlatform() {
    return std::make_unique<LinuxVideoPlatform>(
        [](VideoDevice& device, IClock& clock) { return createPlatformCapture(device, clock); });
}

} // namespace tz
