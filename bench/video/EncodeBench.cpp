// Per-frame cost of the Linux software video path: libswscale scaling of 1920x1080
// BGRA content and libx264 encoding, for the high track (1280x720 at 60 fps) and the
// low track (960x540 at 30 fps), plus allocations per frame once warmed up.
//
// Allocations are counted twice: C++ operator new (our code and the standard library)
// and every malloc-family call in the process (FFmpeg, x264 and their threads
// included), by the replacements of the benchmarks' support library.
#include "BenchSupport.h"
#include "encode/linux/LavcEncoder.h"
#include "video/linux/LinuxScaler.h"
#include "video/linux/MemoryVideo.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <time.h>
#include <vector>

// ---- content -------------------------------------------------------------------
namespace {

// Screen-like content: a fixed "desktop" of flat areas and text-like detail, with a
// window that moves a few pixels per frame and a region whose detail changes.
class Content {
public:
    Content(uint32_t w, uint32_t h) : w_(w), h_(h), base_(size_t(w) * h * 4), frame_(base_.size()) {
        std::mt19937 rng(1);
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) {
                uint8_t* p = &base_[(size_t(y) * w + x) * 4];
                const bool text = (y / 16) % 3 == 1 && (x / 8) % 5 != 0 && (rng() % 3 == 0);
                const uint8_t v = text ? 30 : uint8_t(200 + (x * 40 / w));
                p[0] = v, p[1] = v, p[2] = uint8_t(text ? 30 : 230), p[3] = 255;
            }
    }
    tz::CapturedImage next(int n) {
        frame_ = base_;
        // A 600x400 "window" gliding across.
        const uint32_t ox = uint32_t(n * 6) % (w_ - 600), oy = 200 + uint32_t(n * 2) % 300;
        for (uint32_t y = 0; y < 400; ++y)
            for (uint32_t x = 0; x < 600; ++x) {
                uint8_t* p = &frame_[(size_t(oy + y) * w_ + ox + x) * 4];
                p[0] = uint8_t(x + n), p[1] = uint8_t(y * 2 + n), p[2] = uint8_t(x ^ y), p[3] = 255;
            }
        memory_ = tz::MemoryBgra{frame_.data(), int(w_ * 4)};
        return tz::memoryImage(memory_, w_, h_);
    }

private:
    uint32_t w_, h_;
    std::vector<uint8_t> base_, frame_;
    tz::MemoryBgra memory_;
};

struct Stats {
    std::vector<double> ms;
    void add(double v) { ms.push_back(v); }
    double mean() const {
        double s = 0;
        for (double v : ms) s += v;
        return ms.empty() ? 0 : s / double(ms.size());
    }
    double pct(double p) const {
        if (ms.empty()) return 0;
        std::vector<double> s = ms;
        std::sort(s.begin(), s.end());
        return s[std::min(s.size() - 1, size_t(p * double(s.size())))];
    }
};

// CPU time of the whole process (every thread), in ms: the cost of the work whatever
// else the machine is doing, where wall time also counts waiting for a core.
double processCpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
}

double msSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

struct Row {
    const char* name;
    tz::EncoderConfig config;
};

void run(const Row& row, int warmup, int frames) {
    using namespace tz;
    Content content(1920, 1080);
    MemoryDevice software{"libx264 (software)", "", -1};
    VideoDevice device = memoryVideoDevice(software);
    LinuxScaler scaler;
    LavcEncoder encoder(LavcFamily::Software);
    if (!scaler.configure(device, row.config.width, row.config.height) ||
        !encoder.open(device, row.config)) {
        std::printf("%-34s could not open: %s\n", row.name, encoder.lastError().c_str());
        return;
    }
    Stats scale, encode, cpu;
    uint64_t bytes = 0, news = 0, mallocs = 0, produced = 0;
    const int64_t tick = 1'000'000'000 / int64_t(row.config.fps);
    for (int i = 0; i < warmup + frames; ++i) {
        CapturedImage image = content.next(i); // content generation is not measured
        const bool measured = i >= warmup;
        const auto allocations0 = tz::bench::allAllocations();
        const double cpu0 = processCpuMs();
        auto t0 = std::chrono::steady_clock::now();
        VideoSurface* s = scaler.process(image, 1920, 1080);
        const double scaleMs = msSince(t0);
        t0 = std::chrono::steady_clock::now();
        EncodedFrame out;
        const bool ok = s && encoder.encode(*s, int64_t(i) * tick, out);
        const double encodeMs = msSince(t0);
        const double cpuMs = processCpuMs() - cpu0;
        const auto allocations = tz::bench::allAllocations() - allocations0;
        if (!measured) continue;
        news += allocations.operatorNew;
        mallocs += allocations.malloc;
        cpu.add(cpuMs);
        scale.add(scaleMs);
        encode.add(encodeMs);
        if (ok) {
            bytes += out.size;
            ++produced;
        }
    }
    const double seconds = double(frames) / row.config.fps;
    const double budget = 1000.0 / row.config.fps;
    std::printf("%-34s %7.2f %7.2f %8.2f %8.2f %8.2f %7.2f %7.0f%% %8.0f %6.2f %8.2f\n", row.name,
                scale.mean(), scale.pct(0.95), encode.mean(), encode.pct(0.95), encode.pct(1.0),
                cpu.mean(), 100.0 * (scale.mean() + encode.mean()) / budget,
                double(bytes) * 8 / 1000 / seconds, double(news) / frames, double(mallocs) / frames);
    if (produced != uint64_t(frames)) std::printf("  (%llu of %d frames produced output)\n",
                                                  (unsigned long long)produced, frames);
}

} // namespace

int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::max(30, std::atoi(argv[1])) : 300;
    std::printf("1920x1080 BGRA screen-like content, %d measured frames after 30 of warm-up\n", frames);
    std::printf("%-34s %7s %7s %8s %8s %8s %7s %8s %8s %6s %8s\n", "track", "scale", "p95", "encode",
                "p95", "max", "cpu", "budget", "kbit/s", "new/f", "malloc/f");
    std::printf("%-34s %7s %7s %8s %8s %8s %7s %8s %8s %6s %8s\n", "", "ms", "ms", "ms", "ms", "ms",
                "ms/f", "used", "", "", "");
    std::printf("(times are wall clock; cpu is the process's CPU time per frame, all threads;\n"
                " budget is wall scale+encode over one frame interval of the track)\n");
    const Row rows[] = {
        {"Alta  H.264 1280x720@60 4000k", {tz::Codec::H264, 1280, 720, 60, 4000}},
        {"Baixa H.264 960x540@30 1500k", {tz::Codec::H264, 960, 540, 30, 1500}},
        {"Alta  AV1 (SVT) 1280x720@60 4000k", {tz::Codec::AV1, 1280, 720, 60, 4000}},
    };
    for (const Row& r : rows) {
        if (r.config.codec == tz::Codec::AV1 && !avcodec_find_encoder_by_name("libsvtav1")) continue;
        run(r, 30, frames);
    }
    return 0;
}
