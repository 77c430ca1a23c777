// Sound benchmark: Opus encode time per 20 ms frame with the program's settings,
// and the CPU share of capturing one process's sound from a PulseAudio daemon that
// the benchmark starts (the capture thread plus the client library's thread).
//   bench_sound [seconds]
#include "BenchSupport.h"
#include "PrivatePulse.h"
#include "audio/SoundCapture.h"

#include <opus/opus.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

namespace {


// Runs 3000 generated frames through one encoder and times the encode call alone, so making the
// samples costs nothing in the figures. Sorting the times lets the percentiles be read by index:
// of 3000 entries, the median is entry 1500 and p99 is entry 2970.
void benchEncode() {
    int err = 0;
    OpusEncoder* enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &err);
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(96000));
    opus_encoder_ctl(enc, OPUS_SET_COMPLEXITY(5));
    // 960 samples per channel at 48 kHz last 20 ms; left and right are interleaved, which makes
    // 1920 floats.
    std::vector<float> frame(1920);
    unsigned char out[1500];
    std::vector<double> times;
    // Runs on from frame to frame, so the tones keep their phase; starting again at 0 would put a
    // jump at the frame borders.
    long n = 0;
    size_t bytes = 0;
    for (int f = 0; f < 3000; ++f) { // one minute of music-like sound
        for (size_t i = 0; i < 960; ++i, ++n) {
            const double t = double(n) / 48000.0;
            const float v = float(0.3 * std::sin(2 * M_PI * 220 * t) + 0.2 * std::sin(2 * M_PI * 1330 * t) +
                                  0.05 * std::sin(2 * M_PI * 5100 * t * (1 + 0.1 * std::sin(t))));
            frame[2 * i] = v;
            // The right channel is the left one inverted, so the two channels differ and the
            // encoder gets real stereo.
            frame[2 * i + 1] = -v;
        }
        const auto t0 = std::chrono::steady_clock::now();
        const int r = opus_encode_float(enc, frame.data(), 960, out, sizeof out);
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        // A negative result is an error code and must not be added to the size; the time of that
        // call is still counted.
        if (r > 0) bytes += size_t(r);
    }
    opus_encoder_destroy(enc);
    std::sort(times.begin(), times.end());
    double sum = 0;
    for (double t : times) sum += t;
    std::printf("Opus encode per 20 ms frame (48 kHz stereo, 96 kbit/s, complexity 5, %zu frames):\n",
                times.size());
    // The bit rate divides by the length of the sound, 3000 * 0.02 = 60 s: 720000 bytes would give
    // 96 kbit/s. The core share sets the mean against the 20 ms a frame lasts, so 0.1 ms is 0.5 %.
    std::printf("  mean %.3f ms, median %.3f ms, p99 %.3f ms, max %.3f ms; %.0f kbit/s out; %.2f %% of one core\n",
                sum / double(times.size()), times[times.size() / 2], times[times.size() * 99 / 100],
                times.back(), double(bytes) * 8 / 1000 / (double(times.size()) * 0.02),
                100.0 * sum / double(times.size()) / 20.0);
}

int benchCapture(int seconds) {
    tz::test::PrivatePulse pulse;
    if (!pulse.start("tzbench")) {
        std::printf("capture: pulseaudio did not start\n");
        return 1;
    }
    // The player is given five seconds more than the measurement, to cover the 0.5 s wait here and
    // the 1 s settling below.
    const pid_t player = tz::test::spawnProgram({TZ_TONE_PLAYER, "440", std::to_string(seconds + 5)});
    std::this_thread::sleep_for(500ms);

    tz::SoundCapture capture(tz::createSoundPlatform(), tz::systemClock());
    size_t packets = 0;
    // The callback refers to a local declared after the capture, which is therefore destroyed
    // first; stop() has to come before the function returns.
    capture.start(uint32_t(player), [&](const uint8_t*, size_t, uint32_t) { ++packets; });
    std::this_thread::sleep_for(1s); // let the stream settle
    // The result is dropped on purpose: the rates below divide by the time from here on, so what
    // was counted while settling must not be in them.
    capture.takeStats();
    // Covers this process alone. The daemon and the player are processes of their own, and this
    // thread sleeps meanwhile, so the difference is the work of the capture's threads.
    const double cpu0 = tz::bench::processCpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double cpu = tz::bench::processCpuSeconds() - cpu0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const tz::SoundStats s = capture.takeStats();
    capture.stop();
    tz::test::endProgram(player);
    std::printf("Capture of one process through PulseAudio for %.1f s:\n", wall);
    // With no frames the mean is printed as 0 instead of dividing by zero. The encode times come
    // in microseconds and are shown in milliseconds.
    std::printf("  %llu frames (%.1f/s), %llu silent, %llu jumps; encode mean %.3f ms, max %.3f ms\n",
                (unsigned long long)s.frames, double(s.frames) / wall, (unsigned long long)s.silentFrames,
                (unsigned long long)s.jumps, s.frames ? double(s.encodeMicros) / 1000.0 / double(s.frames) : 0.0,
                double(s.maxEncodeMicros) / 1000.0);
    std::printf("  CPU of the capture (worker and client threads): %.2f %% of one core\n", 100.0 * cpu / wall);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that is not a number, and the lower bound turns that into 1 s, so the
    // rates never divide by a zero length.
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    benchEncode();
    return benchCapture(seconds);
}
