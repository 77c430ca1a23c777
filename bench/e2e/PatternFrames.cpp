// The sender's test pattern as raw BGRA frames on stdout, for the GStreamer comparison
// sender: frame n is drawn for origin + n / fps, the moment our own pattern source gives
// it, so that glass-to-glass is read the same way from both senders. Frames whose
// moment passed while a write was blocked are skipped, as our source does. Like our
// source it redraws only what changes, so that the pattern costs both senders alike.
// Standard output may be a pipe or a packet socket (one frame per message); a pipe is
// made large enough for a whole frame, so that a frame goes over in one write rather
// than in 64 kB turns between this process and the reader.
//   bench_pattern_frames WIDTH HEIGHT FPS
// The first line on stderr is "origin <milliseconds since 1970, fractional>".
#include "capture/TestPattern.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s WIDTH HEIGHT FPS\n", argv[0]);
        return 2;
    }
    const uint32_t width = uint32_t(std::atoi(argv[1])), height = uint32_t(std::atoi(argv[2]));
    const int fps = std::atoi(argv[3]);
    if (width < tz::kTestPatternMinWidth || height < tz::kTestPatternMinHeight || fps <= 0) return 2;
    std::vector<uint8_t> frame(size_t(width) * height * 4);
    using clock = std::chrono::steady_clock;
    const auto origin = clock::now();
    const double wallOrigin =
        std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::fprintf(stderr, "origin %.3f\n", wallOrigin);
    std::fflush(stderr);
    // Refused beyond /proc/sys/fs/pipe-max-size without privileges: then it stays small.
    struct stat out{};
    if (::fstat(1, &out) == 0 && S_ISFIFO(out.st_mode) &&
        ::fcntl(1, F_SETPIPE_SZ, int(std::min<size_t>(frame.size() + 4096, 1u << 30))) < 0)
        std::fprintf(stderr, "pipe stays at its default size\n");
    const auto period = std::chrono::duration<double>(1.0 / fps);
    bool drawn = false;
    uint64_t shown = 0; // the frame the picture holds
    for (uint64_t n = 0;;) {
        std::this_thread::sleep_until(origin + std::chrono::duration_cast<clock::duration>(period * double(n)));
        // The newest frame that is due.
        const double elapsed = std::chrono::duration<double>(clock::now() - origin).count();
        n = std::max<uint64_t>(n, uint64_t(elapsed * fps));
        if (drawn) tz::updateTestPattern(frame.data(), int(width * 4), width, height, uint32_t(shown), uint32_t(n));
        else tz::drawTestPattern(frame.data(), int(width * 4), width, height, uint32_t(n));
        drawn = true;
        shown = n;
        for (size_t done = 0; done < frame.size();) {
            const ssize_t w = ::write(1, frame.data() + done, frame.size() - done);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0 && errno == EMSGSIZE) {
                std::fprintf(stderr, "a frame does not fit the socket's send buffer\n");
                return 1;
            }
            if (w <= 0) return 0; // the reader is gone
            done += size_t(w);
        }
        ++n;
    }
}
