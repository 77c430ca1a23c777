// Test helper: plays a sine tone of the given frequency for the given seconds
// through PulseAudio, as an ordinary application would.
#include <pulse/error.h>
#include <pulse/simple.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: tone_player HZ SECONDS\n");
        return 2;
    }
    const double hz = std::atof(argv[1]);
    const double seconds = std::atof(argv[2]);
    // Interleaved stereo floats at 48 kHz, so each chunk of 480 frames lasts 10 ms.
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 2};
    int err = 0;
    pa_simple* s = pa_simple_new(nullptr, "tone_player", PA_STREAM_PLAYBACK, nullptr, "tone", &spec,
                                 nullptr, nullptr, &err);
    if (!s) {
        std::fprintf(stderr, "tone_player: %s\n", pa_strerror(err));
        return 1;
    }
    std::vector<float> chunk(480 * 2);
    // Counts frames across chunks, which keeps the sine's phase continuous from one chunk to the
    // next.
    long n = 0;
    // Checked only between chunks, so the length is rounded up to a multiple of 480 frames: 0.001
    // s asks for 48 and plays 480.
    const long total = long(seconds * 48000);
    while (n < total) {
        for (size_t i = 0; i < 480; ++i, ++n) {
            const float v = float(0.4 * std::sin(2.0 * M_PI * hz * double(n) / 48000.0));
            chunk[2 * i] = chunk[2 * i + 1] = v;
        }
        if (pa_simple_write(s, chunk.data(), chunk.size() * sizeof(float), &err) < 0) break;
    }
    // Waits until the buffered sound has been played; freeing the stream at once could cut off its
    // end.
    pa_simple_drain(s, &err);
    pa_simple_free(s);
    return 0;
}
