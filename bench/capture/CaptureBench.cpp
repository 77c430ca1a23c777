// What capture costs: drawing test-pattern frames, and the CPU time of the capture
// threads for the test pattern, a still X11 window and an X11 monitor (under a private
// Xvfb, whose own time is shown beside ours). Prints figures; asserts nothing.
#include "BenchSupport.h"
#include "capture/CaptureSources.h"
#include "capture/TestPattern.h"
#include "capture/linux/X11Capture.h"

#include "Xvfb.h"

#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;


// utime + stime of another process, in seconds.
double otherCpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The second field is the program's name in brackets and may itself hold spaces or brackets,
    // so fields are counted from the last ')'.
    size_t p = text.rfind(')');
    // If the process is gone the file cannot be read and the text is empty; its time then counts
    // as 0.
    if (p == std::string::npos) return 0;
    // Skips the bracket and the space after it, so the first word read is field 3, the state. The
    // loop index is thus the field's number in /proc, where 14 is utime and 15 is stime.
    std::istringstream rest(text.substr(p + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i)
        if (i == 14 || i == 15) ticks += std::stod(field);
    // Clock ticks to seconds: at 100 ticks per second, 250 ticks are 2.5 s, and nothing finer than
    // 10 ms shows.
    return ticks / double(sysconf(_SC_CLK_TCK));
}

// Gives the mean of 200 complete drawings, each with its own frame number. The buffer is allocated
// and zeroed before the clock starts.
void drawingCost(uint32_t w, uint32_t h) {
    std::vector<uint8_t> pixels(size_t(w) * h * 4);
    // Four bytes per pixel without row padding, matching the stride of w * 4 below: 1280x720 takes
    // 3686400 bytes.
    const int frames = 200;
    auto t0 = Clock::now();
    for (int i = 0; i < frames; ++i) tz::drawTestPattern(pixels.data(), int(w * 4), w, h, uint32_t(i));
    const double full = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / frames;
    std::printf("pattern %ux%u: full drawing %.3f ms/frame\n", w, h, full);
}

// Totals over one run, not rates; print() divides them by the seconds. A repeat counts in both
// delivered and repeated, so new pictures are the difference.
struct Run {
    uint64_t delivered = 0, repeated = 0;
    double ourCpu = 0, serverCpu = 0, seconds = 0;
};

// Runs a capture for `seconds` with a callback that asks for a repeat every 100 ms, as
// the pipeline does for a still source.
Run measure(tz::ICapture& capture, const tz::CaptureTarget& target, double seconds, pid_t server,
            const std::function<void()>& during = nullptr) {
    // Atomic, since the callback may count on a capture thread while this one waits.
    std::atomic<uint64_t> delivered{0}, repeated{0};
    Run r;
    // A pid of 0 or less means there is no server to watch, as for the test pattern, and its CPU
    // time stays 0.
    const double cpu0 = tz::bench::processCpuSeconds(), server0 = server > 0 ? otherCpuSeconds(server) : 0;
    const auto t0 = Clock::now();
    if (!capture.start(target, [&](tz::CapturedImage&, uint32_t, uint32_t, int64_t ts, bool rep) {
            ++delivered;
            if (rep) ++repeated;
            return ts + tz::systemClock().msToTicks(100);
        })) {
        std::printf("  start failed\n");
        return r;
    }
    // The length is checked only between sleeps of 20 ms, so a run lasts a little longer than
    // asked. That is why the elapsed time is measured again below and used for the rates.
    while (std::chrono::duration<double>(Clock::now() - t0).count() < seconds) {
        if (during) during();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Stopped before the counts are copied; the time and CPU that stopping takes are part of the
    // run.
    capture.stop();
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    r.ourCpu = tz::bench::processCpuSeconds() - cpu0;
    r.serverCpu = server > 0 ? otherCpuSeconds(server) - server0 : 0;
    r.delivered = delivered;
    r.repeated = repeated;
    return r;
}

// The CPU figures are shares of one core, so several busy threads can go past 100 %.
void print(const char* what, const Run& r) {
    std::printf("%-44s %6.1f frames/s (%5.1f repeats/s), capture CPU %5.1f%%, X server CPU %5.1f%%\n", what,
                double(r.delivered) / r.seconds, double(r.repeated) / r.seconds, 100 * r.ourCpu / r.seconds,
                100 * r.serverCpu / r.seconds);
}

} // namespace

int main() {
    drawingCost(1280, 720);
    drawingCost(1920, 1080);

    tz::VideoDevice device;
    tz::TestPatternCapture pattern(device, tz::systemClock());
    for (const auto& t : tz::testPatternTargets()) print(t.title.c_str(), measure(pattern, t, 3, -1));

    tz::test::Xvfb xvfb;
    std::string error;
    // Without an X server the remaining runs are left out and the exit status is still 0; the
    // pattern's figures are already printed.
    if (!xvfb.start(error)) {
        std::printf("no Xvfb: %s\n", error.c_str());
        return 0;
    }
    // A null name makes xcb use the DISPLAY variable, so this has to follow the start of Xvfb.
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t win = xcb_generate_id(c);
    const uint32_t colour[] = {0x3080C0};
    // With a background pixel set, the server fills the window by itself, so no Expose events need
    // handling here.
    xcb_create_window(c, XCB_COPY_FROM_PARENT, win, screen->root, 0, 0, 1280, 720, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_BACK_PIXEL, colour);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 5, "Bench");
    xcb_map_window(c, win);
    xcb_flush(c);
    // Flushing only sends the requests. Waiting for this reply proves that the server has handled
    // those before it, so the window exists and is mapped when the capture starts. The answer
    // itself is not needed.
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));

    tz::CaptureTarget window;
    window.kind = tz::CaptureKind::Window;
    window.hwnd = win;
    window.title = "Bench";
    tz::CaptureTarget monitor;
    monitor.kind = tz::CaptureKind::Monitor;
    monitor.hmonitor = 1;
    monitor.title = "Monitor";
    const pid_t server = xvfb.pid();
    {
        // One capture object is started and stopped three times. The block destroys it before the
        // connection closes, while the window and the server still exist.
        tz::X11Capture x11(tz::systemClock());
        print("X11 window 1280x720, still", measure(x11, window, 3, server));
        uint32_t n = 0;
        // Runs about every 20 ms from measure(). The colour steps through 64 shades, 0x303030 to
        // 0x30306F, so each repaint really changes the picture. A new background shows only once
        // the area is cleared, where width and height 0 mean up to the window's edges; the flush
        // is needed because nothing here waits for a reply.
        print("X11 window 1280x720, repainted every 20 ms", measure(x11, window, 3, server, [&] {
                  const uint32_t v = 0x303030 + (n++ % 64);
                  xcb_change_window_attributes(c, win, XCB_CW_BACK_PIXEL, &v);
                  xcb_clear_area(c, 0, win, 0, 0, 0, 0);
                  xcb_flush(c);
              }));
        print("X11 monitor 1280x720, still", measure(x11, monitor, 3, server));
    }
    xcb_disconnect(c);
    return 0;
}
