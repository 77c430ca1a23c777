#pragma once
// One entry of the live source list: a window or a whole monitor.
#include <cstdint>
#include <string>
#include <vector>

namespace tz {

// Window and monitor handles of the platform (HWND / HMONITOR on Windows, the X11
// window id / the XRandR monitor index plus one on Linux); 0 is none.
using WindowHandle = uintptr_t;
using MonitorHandle = uintptr_t;

enum class CaptureKind : int32_t {
    Window = 0,
    Monitor = 1,
    TestPattern = 2, // synthetic moving picture, for tests, benchmarks and demos
};

// Texts are UTF-8; they are converted to UTF-16 only at Windows calls.
struct CaptureTarget {
    CaptureKind kind = CaptureKind::Window;
    WindowHandle hwnd = 0;
    MonitorHandle hmonitor = 0;
    std::string title;
    std::string exeName;
    uint32_t soundPid = 0;
    std::string soundExeName;
    // Test pattern only: picture size and frame rate.
    uint32_t patternWidth = 0;
    uint32_t patternHeight = 0;
    uint32_t patternFps = 0;
    // Fine detail that keeps changing under the bars, so that the picture costs an
    // encoder about as much as a busy screen.
    bool patternDetail = false;
};

// The same window or monitor: kind and handles match (titles and sound may have
// changed since the entry was listed).
inline bool sameTarget(const CaptureTarget& a, const CaptureTarget& b) {
    return a.kind == b.kind && a.hwnd == b.hwnd && a.hmonitor == b.hmonitor;
}

// The text the source list shows: a monitor's (or test pattern's) title, or
// "exe - title" for a window.
inline std::string captureLabel(const CaptureTarget& t) {
    if (t.kind == CaptureKind::Window) return t.exeName + " - " + t.title;
    return t.title;
}

} // namespace tz
