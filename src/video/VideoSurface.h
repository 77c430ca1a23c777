#pragma once
// The platform's video objects, seen by portable code only through pointers and
// references. Windows: the pipeline's Direct3D 11 device and NV12 / BGRA textures.
// Linux: pictures in memory, the device naming the encoder family in use.
#include <cstdint>
#include <string>

#if defined(_WIN32)
struct ID3D11Device;
struct ID3D11DeviceContext;
struct ID3D11Texture2D;
#endif

namespace tz {

#if defined(_WIN32)

struct VideoDevice {
    ID3D11Device* device = nullptr;
    ID3D11DeviceContext* context = nullptr;
};

// An NV12 texture of the scaler's ring.
struct VideoSurface {
    ID3D11Texture2D* texture = nullptr;
    uint32_t width = 0;
    uint32_t height = 0;
};

// A captured BGRA texture.
struct CapturedImage {
    ID3D11Texture2D* texture = nullptr;
    uint32_t width = 0;
    uint32_t height = 0;
};

#else

struct VideoDevice {
    std::string name;       // shown in logs, e.g. "libx264 (software)"
    std::string renderNode; // /dev/dri/renderD* of a hardware family, empty in software
    int32_t vendor = -1;    // GpuVendor value of a hardware family, -1 in software
};

// An NV12 picture in memory: a Y plane and an interleaved UV plane.
struct VideoSurface {
    uint32_t width = 0;
    uint32_t height = 0;
    uint8_t* y = nullptr;
    uint8_t* uv = nullptr;
    int yStride = 0;
    int uvStride = 0;
};

// A captured BGRA picture in memory (rows of `stride` bytes).
struct CapturedImage {
    const uint8_t* bgra = nullptr;
    uint32_t width = 0;
    uint32_t height = 0;
    int stride = 0;
};

#endif

} // namespace tz
