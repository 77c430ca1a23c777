// Pictures stay in memory on Linux: the pattern's own buffer is the captured image.
#include "capture/PatternImage.h"

namespace tz {
namespace {

class MemoryPatternImage final : public PatternImage {
public:
    bool prepare(uint32_t width, uint32_t height) override {
        width_ = width;
        height_ = height;
        return true;
    }
    bool publish(const uint8_t* bgra, int stride, CapturedImage& out) override {
        out.bgra = bgra;
        out.width = width_;
        out.height = height_;
        out.stride = stride;
        return true;
    }
    void release() override {}

private:
    uint32_t width_ = 0, height_ = 0;
};

} // namespace

std::unique_ptr<PatternImage> createPatternImage(VideoDevice&) { return std::make_unique<MemoryPatternImage>(); }

} // namespace tz
