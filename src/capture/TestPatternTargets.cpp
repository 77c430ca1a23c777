#include "capture/CaptureSources.h"

#include <fmt/format.h>

namespace tz {

std::vector<CaptureTarget> testPatternTargets() {
    struct Format {
        uint32_t width, height, fps;
        bool detail;
    };
    // A preset-sized moving picture, the same with changing detail (as costly to encode
    // as a busy screen), and a small one that costs next to nothing.
    static constexpr Format formats[] = {{1280, 720, 60, false}, {1280, 720, 60, true}, {640, 360, 30, false}};
    std::vector<CaptureTarget> out;
    for (size_t i = 0; i < std::size(formats); ++i) {
        CaptureTarget t;
        t.kind = CaptureKind::TestPattern;
        t.hmonitor = MonitorHandle(i + 1);
        t.patternWidth = formats[i].width;
        t.patternHeight = formats[i].height;
        t.patternFps = formats[i].fps;
        t.patternDetail = formats[i].detail;
        t.title = fmt::format("Padrão de teste {}x{} a {} fps{}", t.patternWidth, t.patternHeight, t.patternFps,
                              t.patternDetail ? " com detalhe" : "");
        out.push_back(std::move(t));
    }
    return out;
}

} // namespace tz
