// Cost of the window's frames: the live view as the owner with six viewers, drawn
// (a) through the real Linux window (GLFW, OpenGL 3 on Mesa's llvmpipe under a private
// Xvfb: the panels plus the software renderer) and (b) as panels alone, in a Dear ImGui
// context without a renderer. Prints CPU milliseconds per frame and allocations per
// frame of (b). The idle program's share of a core is bench/ui/idle-window.sh.
//   bench_ui_window [frames]
#include "../../tests/capture/Xvfb.h"
#include "../../tests/ui/PanelHarness.h"
#include "BenchSupport.h"
#include "app/linux/GuiWindow.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace tz;

namespace {

void liveWithSixViewers(test::ScriptedController& s) {
    AppController& c = s.make();
    std::strcpy(c.createPassword, "segredo");
    c.hotkeyRegistered = true;
    s.goLive(BroadcastState::Live, true, true);
    for (int i = 0; i < 6; ++i) {
        PeerStats p;
        p.id = "viewer-" + std::to_string(i);
        p.name = "Pessoa " + std::to_string(i + 1);
        p.state = PeerState::Connected;
        p.wish = i % 3 == 2 ? ViewerQuality::Low : ViewerQuality::High;
        p.sendingTrack = i % 3 == 2 ? TrackId::Low : TrackId::High;
        p.viaTurn = i == 1;
        p.networkCap = i == 1 ? NetworkCap::Turn : NetworkCap::None;
        p.videoKbps = 3000 + 100 * i;
        p.nackLossPercent = 0.5 * i;
        p.rttMs = 20.0 + i;
        p.wantsSound = i % 2 == 0;
        s.broadcast->rows.push_back(p);
    }
    s.broadcast->highViewers = 4;
    s.broadcast->lowViewers = 2;
    c.statsSnapshot.sequence = 5;
    c.statsSnapshot.tracks[size_t(TrackId::High)] = {1, 1280, 720, Codec::H264, 60, 2.5, 4.0, 3900, 26, 1};
    c.statsSnapshot.tracks[size_t(TrackId::Low)] = {1, 960, 540, Codec::H264, 30, 1.1, 2.0, 1500, 28, 1};
}

} // namespace

int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::atoi(argv[1]) : 600;

    // (b) panels alone.
    {
        test::PanelHarness h;
        liveWithSixViewers(h);
        h.frames(10);
        const bench::Allocations a0 = bench::threadAllocations();
        const double t0 = bench::threadCpuMs();
        for (int i = 0; i < frames; ++i) {
            ImGui::NewFrame();
            ui::drawMainWindow(*h.controller, h.panel);
            ImGui::Render();
        }
        const double ms = (bench::threadCpuMs() - t0) / frames;
        const bench::Allocations a = bench::threadAllocations() - a0;
        std::printf("panels only, live view, 6 viewers: %.3f ms CPU per frame, %.1f operator new + %.1f malloc per "
                    "frame (%d frames)\n",
                    ms, double(a.operatorNew) / frames, double(a.malloc) / frames, frames);
    }

    // (a) the real window.
    test::Xvfb xvfb;
    std::string error;
    if (!xvfb.start(error)) {
        std::printf("window: skipped (%s)\n", error.c_str());
        return 0;
    }
    GuiWindow window;
    if (!window.create(error)) {
        std::printf("window: skipped (%s)\n", error.c_str());
        return 0;
    }
    window.show();
    test::ScriptedController s;
    liveWithSixViewers(s);
    ui::PanelState panel;
    // A figure changes on every frame, so that every frame is rendered (an unchanged
    // one is not drawn again).
    auto frame = [&](int i) {
        s.broadcast->rows[0].videoKbps = 3000 + 100 * (i % 10);
        window.drawFrame([&] { ui::drawMainWindow(*s.controller, panel); });
    };
    for (int i = 0; i < 10; ++i) frame(i);
    const double c0 = bench::processCpuSeconds();
    for (int i = 0; i < frames; ++i) frame(i);
    const double perFrame = (bench::processCpuSeconds() - c0) * 1000.0 / frames;
    std::printf("real window (GLFW + OpenGL 3 on llvmpipe), live view, 6 viewers, a figure changing every "
                "frame: %.3f ms CPU per drawn frame (%d frames)\n",
                perFrame, frames);
    return 0;
}
