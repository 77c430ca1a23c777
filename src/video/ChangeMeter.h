#pragma once
// How much of a picture changed since the one before it, for telling a moving picture
// from a screen of detail by what the capture sees rather than by what the encoder could
// afford. The picture is cut into blocks of 16 x 16 pixels, each sampled at four
// points; a block counts as changed when any of its points did. Cheap enough for every
// frame (3600 blocks at 1280x720); a change that misses every point (a blinking caret)
// goes unseen, which the kind of picture does not depend on.
#include <cstdint>
#include <optional>
#include <vector>

namespace tz {

class ChangeMeter {
public:
    static constexpr uint32_t kBlock = 16;

    // A BGRA picture of `width` x `height` in rows of `stride` bytes. The share of its
    // blocks (0 to 1) that changed since the previous picture measured; none for the
    // first one, one of another size, or one too small to hold a block.
    std::optional<double> measure(const uint8_t* bgra, int stride, uint32_t width, uint32_t height);
    // The next picture is a first one again.
    void reset();

private:
    std::vector<uint32_t> samples_;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
};

} // namespace tz
