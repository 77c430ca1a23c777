#pragma once
// One track's scaler: a captured BGRA picture of any size to an NV12 picture of
// exactly the track's size, aspect ratio kept, centred with black bars
// (letterboxRect), reduced through a pre-filter first when it shrinks by more than
// 2x in both directions. Windows: the D3D11 video processor with mipmaps; Linux:
// libswscale.
#include "video/VideoSurface.h"

#include <cstdint>
#include <optional>

namespace tz {

class IScaler {
public:
    IScaler() = default;
    virtual ~IScaler() = default;
    IScaler(const IScaler&) = delete;
    IScaler& operator=(const IScaler&) = delete;

    // reset, then prepare output of width x height on `device`. False (logged with the
    // "Scaler:" prefix) leaves the scaler empty.
    virtual bool configure(VideoDevice& device, uint32_t width, uint32_t height) = 0;
    // Releases everything; back to the empty state.
    virtual void reset() = 0;
    // A new source: whatever was kept for the old one's pictures goes (the D3D11 scaler's
    // input views, which hold the old frame pool's textures). Outputs stay.
    virtual void forgetInputs() {}
    // Scales the top-left contentWidth x contentHeight area of `source` (cut to the
    // source's own size) into the next output of a ring of three and returns it, or
    // null on any failure (a content size of 0 included, or not configured). The
    // returned picture stays valid and unchanged until two more calls have returned.
    virtual VideoSurface* process(const CapturedImage& source, uint32_t contentWidth,
                                  uint32_t contentHeight) = 0;
    // The share (0 to 1) of the last processed picture that changed since the one
    // processed before it, where the scaler sees the pixels: the Linux one has them in
    // memory; on Windows they stay textures on the GPU and nothing reads them back.
    virtual std::optional<double> changedShare() const { return std::nullopt; }
};

} // namespace tz
