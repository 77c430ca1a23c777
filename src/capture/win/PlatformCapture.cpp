// The Windows part of the platform capture: windows and monitors through
// Windows.Graphics.Capture.
#include "capture/PlatformCapture.h"
#include "capture/WgcCapture.h"

#include "base/Log.h"
#include "base/win/WindowsBuild.h"

namespace tz {

std::shared_ptr<ICapture> createWindowCapture(VideoDevice& device, IClock& clock) {
    return std::make_shared<WgcCapture>(createWgcRuntime(device), createWgcWaiter(), clock);
}

bool platformCaptureSupported() {
    // IsSupported is true from 1803 on; what a transmission needs besides came with 2004.
    const uint32_t build = windowsBuild();
    if (build != 0 && build < kMinWindowsBuild) {
        logFormat("Windows build {}: abaixo do {} que a transmissão precisa", build, kMinWindowsBuild);
        return false;
    }
    return wgcSupported();
}

} // namespace tz
