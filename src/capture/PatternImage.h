#pragma once
// Turns the test pattern's picture in memory into the platform's captured image: on
// Linux the memory itself, on Windows a BGRA texture on the pipeline's device that the
// picture is copied into.
#include "video/VideoSurface.h"

#include <cstdint>
#include <memory>

namespace tz {

class PatternImage {
public:
    virtual ~PatternImage() = default;
    // Makes room for pictures of w x h; false when the platform cannot (logged by the caller).
    virtual bool prepare(uint32_t width, uint32_t height) = 0;
    // Hands out the picture as a captured image; it stays valid until the next call.
    virtual bool publish(const uint8_t* bgra, int stride, CapturedImage& out) = 0;
    virtual void release() = 0;
};

std::unique_ptr<PatternImage> createPatternImage(VideoDevice& device);

} // namespace tz
