// How closely the Linux software encoder (libx264) delivers the bitrate it is asked for:
// the high track's session (1280x720 at 60 fps) on the test pattern with changing detail
// (as costly as a busy screen), at rates from a thin uplink's to the preset's, with every
// frame due and with only every second one (a source or a machine that keeps up at 30).
// Prints what came out against what was asked, the frames' mean quantiser and the
// largest frame in milliseconds of the asked rate (the burst a pacer has to spread).
//
//   bench_encoder_rate [seconds per row, default 8]
#include "capture/TestPattern.h"
#include "encode/linux/LavcEncoder.h"
#include "video/linux/LinuxScaler.h"
#include "video/linux/MemoryVideo.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr uint32_t kWidth = 1280, kHeight = 720, kFps = 60;

struct Row {
    uint32_t kbps;
    uint32_t every; // encode every n-th source frame
};

void run(const Row& row, int seconds) {
    using namespace tz;
    MemoryDevice software{"libx264 (software)", "", -1};
    VideoDevice device = memoryVideoDevice(software);
    LinuxScaler scaler;
    LavcEncoder encoder(LavcFamily::Software);
    const EncoderConfig config{Codec::H264, kWidth, kHeight, kFps, row.kbps};
    if (!scaler.configure(device, kWidth, kHeight) || !encoder.open(device, config)) {
        std::printf("%6u kbps 1/%u: could not open: %s\n", row.kbps, row.every, encoder.lastError().c_str());
        return;
    }
    std::vector<uint8_t> bgra(size_t(kWidth) * kHeight * 4);
    const int64_t tick = 1'000'000'000 / kFps;
    const int frames = seconds * int(kFps);
    const int warmup = 2 * int(kFps); // the first two seconds settle the rate control
    uint64_t bytes = 0, qpSum = 0, qpFrames = 0, encoded = 0;
    size_t largest = 0;
    for (int i = 0; i < frames; ++i) {
        if (i % int(row.every) != 0) continue;
        drawTestPattern(bgra.data(), int(kWidth * 4), kWidth, kHeight, uint32_t(i));
        drawTestPatternDetail(bgra.data(), int(kWidth * 4), kWidth, kHeight, uint32_t(i));
        const MemoryBgra picture{bgra.data(), int(kWidth * 4)};
        VideoSurface* s = scaler.process(memoryImage(picture, kWidth, kHeight), kWidth, kHeight);
        EncodedFrame out;
        if (!s || !encoder.encode(*s, int64_t(i) * tick, out) || i < warmup) continue;
        bytes += out.size;
        largest = std::max(largest, out.size);
        ++encoded;
        if (out.qp != 0) {
            qpSum += out.qp;
            ++qpFrames;
        }
    }
    const double measured = double(frames - warmup) / kFps;
    const double kbps = double(bytes) * 8 / 1000 / measured;
    std::printf("%6u %6.0f %7.0f%% %6.0f %6.1f %9.0f\n", row.kbps, double(kFps) / row.every, 100 * kbps / row.kbps, kbps,
                qpFrames ? double(qpSum) / double(qpFrames) : 0.0, double(largest) * 8 / row.kbps);
    (void)encoded;
}

} // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(4, std::atoi(argv[1])) : 8;
    std::printf("libx264, 1280x720 session at 60 fps, test pattern with changing detail; %d s a row, the first 2 s "
                "not counted\n",
                seconds);
    std::printf("%6s %6s %8s %6s %6s %9s\n", "asked", "fps", "gave", "kbps", "QP", "max ms");
    for (uint32_t every : {1u, 2u})
        for (uint32_t kbps : {300u, 500u, 800u, 1200u, 1600u, 2400u, 4000u}) run(Row{kbps, every}, seconds);
    return 0;
}
