#pragma once
// The capture object of this platform, made by the video platform on its device.
#include "base/Clock.h"
#include "video/ICapture.h"
#include "video/VideoSurface.h"

#include <memory>

namespace tz {

// One object that serves every CaptureKind of the platform (windows, monitors and the
// test pattern: a CaptureSwitch) and is reused for every transmission and change of
// source.
std::shared_ptr<ICapture> createPlatformCapture(VideoDevice& device, IClock& clock);

// Whether this system can capture at all (GraphicsCaptureSession::IsSupported on
// Windows); the Windows video platform asks it before choosing an adapter.
bool platformCaptureSupported();

// What each platform supplies to the switch: its capture of windows and monitors
// (X11 on Linux, Windows.Graphics.Capture on Windows).
std::shared_ptr<ICapture> createWindowCapture(VideoDevice& device, IClock& clock);

} // namespace tz
