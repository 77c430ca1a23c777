// Writes one test-pattern frame as raw BGRA, for the JavaScript reader's test.
#include "capture/TestPattern.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

// Returns 0 on success, 1 when the file cannot be written and 2 for bad arguments.
int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s width height frame out.bgra\n", argv[0]);
        return 2;
    }
    const auto w = uint32_t(std::strtoul(argv[1], nullptr, 10));
    const auto h = uint32_t(std::strtoul(argv[2], nullptr, 10));
    const auto frame = uint32_t(std::strtoul(argv[3], nullptr, 10));
    // strtoul gives 0 for text without digits, so such a size is refused here too. The upper limit
    // keeps the buffer within 64 MiB.
    if (w < tz::kTestPatternMinWidth || h < tz::kTestPatternMinHeight || w > 4096 || h > 4096) return 2;
    std::vector<uint8_t> pixels(size_t(w) * h * 4);
    tz::drawTestPattern(pixels.data(), int(w * 4), w, h, frame);
    FILE* f = std::fopen(argv[4], "wb");
    if (!f) return 1;
    const bool ok = std::fwrite(pixels.data(), 1, pixels.size(), f) == pixels.size();
    // fclose comes first so that the file is closed even after a short write, and an error while
    // flushing counts as failure.
    return std::fclose(f) == 0 && ok ? 0 : 1;
}
