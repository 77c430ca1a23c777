#pragma once
// The platform's video objects as portable code sees them: an opaque handle with its
// format and size, one layout on every system, so that code tested on one system is
// compiled on the very types the other uses. What a handle points at belongs to the
// platform: on Windows a Direct3D 11 object (video/win/D3D11Video.h), on the Linux port
// a record of a picture in memory (video/linux/MemoryVideo.h). Nothing here owns it.
#include <cstdint>

namespace tz {

// A platform object: an ID3D11Device, ID3D11Texture2D, ... on Windows.
using VideoHandle = void*;

enum class PixelFormat : uint32_t {
    Bgra, // 8 bits per channel, as captured
    Nv12, // a Y plane and an interleaved UV plane at half resolution, as encoded
};

// The shared device on which capture, scaling and encoding run.
struct VideoDevice {
    VideoHandle device = nullptr;  // ID3D11Device
    VideoHandle context = nullptr; // its immediate ID3D11DeviceContext
};

// An NV12 picture of a scaler's ring, exactly the track's size.
struct VideoSurface {
    VideoHandle texture = nullptr; // ID3D11Texture2D
    PixelFormat format = PixelFormat::Nv12;
    uint32_t width = 0;
    uint32_t height = 0;
};

// A captured BGRA picture; width and height are the buffer's, which may be larger than
// the content the capture reports beside it.
struct CapturedImage {
    VideoHandle texture = nullptr; // ID3D11Texture2D
    PixelFormat format = PixelFormat::Bgra;
    uint32_t width = 0;
    uint32_t height = 0;
};

} // namespace tz
