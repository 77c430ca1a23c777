#pragma once
// What the Linux port's video handles point at. Pictures live in memory, and a device
// only names the encoder family and its render node. Each record belongs to whoever
// made it (the platform, a scaler's ring, a capture's buffer) and outlives every handle
// given out for it.
#include "video/VideoSurface.h"

#include <cstdint>
#include <string>

namespace tz {

struct MemoryDevice {
    std::string name;       // shown in logs, e.g. "libx264 (software)"
    std::string renderNode; // /dev/dri/renderD* of a hardware family, empty in software
    int32_t vendor = -1;    // GpuVendor value of a hardware family, -1 in software
};

// A BGRA picture: rows of `stride` bytes.
struct MemoryBgra {
    const uint8_t* pixels = nullptr;
    int stride = 0;
};

// An NV12 picture: a Y plane and an interleaved UV plane.
struct MemoryNv12 {
    uint8_t* y = nullptr;
    uint8_t* uv = nullptr;
    int yStride = 0;
    int uvStride = 0;
};

inline VideoDevice memoryVideoDevice(MemoryDevice& device) { return VideoDevice{&device, nullptr}; }
// Captured pictures are only ever read through their handle.
inline CapturedImage memoryImage(const MemoryBgra& picture, uint32_t width, uint32_t height) {
    return CapturedImage{const_cast<MemoryBgra*>(&picture), PixelFormat::Bgra, width, height};
}
inline VideoSurface memorySurface(MemoryNv12& picture, uint32_t width, uint32_t height) {
    return VideoSurface{&picture, PixelFormat::Nv12, width, height};
}

// The records behind the handles; null when there is none or the format is another.
inline const MemoryDevice* memoryDeviceOf(const VideoDevice& device) {
    return static_cast<const MemoryDevice*>(device.device);
}
inline const MemoryBgra* memoryBgraOf(const CapturedImage& image) {
    return image.format == PixelFormat::Bgra ? static_cast<const MemoryBgra*>(image.texture) : nullptr;
}
inline const MemoryNv12* memoryNv12Of(const VideoSurface& surface) {
    return surface.format == PixelFormat::Nv12 ? static_cast<const MemoryNv12*>(surface.texture) : nullptr;
}

} // namespace tz
