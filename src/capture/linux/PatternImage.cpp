// Pictures stay in memory on Linux: the pattern's own buffer is the captured image.
#include "capture/PatternImage.h"
#include "video/linux/MemoryVideo.h"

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
        picture_ = MemoryBgra{bgra, stride};
        out = memoryImage(picture_, width_, height_);
        return true;
    }
    void release() override {}

private:
    uint32_t width_ = 0, height_ = 0;
    MemoryBgra picture_;
};

} // namespace

std::unique_ptr<PatternImage> createPatternImage(VideoDevice&) { return std::make_unique<MemoryPatternImage>(); }

} // namespace tz
