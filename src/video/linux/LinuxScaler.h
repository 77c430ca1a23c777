#pragma once
// The Linux scaler: a BGRA picture in memory of any size becomes an NV12 picture of
// exactly the track's size, aspect kept, centred between black bars, BT.709 limited
// range, through libswscale, or through our own converter when no scaling is needed.
// Reductions beyond 2x first go through a box-filter pre-reduction by 2^L (the role
// the mipmap chain plays on Windows), so libswscale never reduces by more than 2x in
// both directions. Outputs form a ring of three.
#include "video/ChangeMeter.h"
#include "video/IScaler.h"
#include "video/ScalerGeometry.h"
#include "video/VideoSurface.h"
#include "video/linux/MemoryVideo.h"

#include <array>
#include <cstdint>
#include <memory>

struct SwsContext;

namespace tz {

class LinuxScaler final : public IScaler {
public:
    LinuxScaler();
    ~LinuxScaler() override;

    // Width and height must be even and nonzero. The pictures live in memory: the
    // device is not needed.
    bool configure(VideoDevice& device, uint32_t width, uint32_t height) override;
    void reset() override;
    VideoSurface* process(const CapturedImage& source, uint32_t contentWidth,
                          uint32_t contentHeight) override;
    std::optional<double> changedShare() const override { return changed_; }

    uint32_t targetWidth() const { return targetWidth_; }
    uint32_t targetHeight() const { return targetHeight_; }

private:
    struct Buffer {
        uint8_t* data = nullptr;
        size_t size = 0;
    };
    struct Output {
        Buffer buffer;
        MemoryNv12 picture;
        VideoSurface surface; // handle: picture
        ScaleRect painted; // picture rectangle the bars were painted around
        bool paintedValid = false;
    };

    static bool ensure(Buffer& b, size_t size);
    static void release(Buffer& b);
    static void paintBars(Output& out);
    void boxReduce(const MemoryBgra& src, uint32_t sw, uint32_t sh, uint32_t level);

    uint32_t targetWidth_ = 0;
    uint32_t targetHeight_ = 0;
    std::array<Output, 3> outputs_{};
    uint32_t ringIndex_ = 0;

    // Pre-filter (box reduction) state.
    Buffer levelBuffer_;
    int levelStride_ = 0;
    uint32_t levelSourceWidth_ = 0, levelSourceHeight_ = 0, level_ = 0;

    // libswscale context for one input size and one destination rectangle size.
    SwsContext* sws_ = nullptr;
    uint32_t swsInWidth_ = 0, swsInHeight_ = 0, swsOutWidth_ = 0, swsOutHeight_ = 0;
    // How much of the content changed since the previous picture.
    ChangeMeter meter_;
    std::optional<double> changed_;
    // Size last converted without scaling (logged once per size).
    uint32_t directWidth_ = 0, directHeight_ = 0;
};

} // namespace tz
