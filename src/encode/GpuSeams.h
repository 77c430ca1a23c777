#pragma once
// What the Windows hardware encoders need from the system besides their vendor's
// runtime: loading that runtime's library, and a few Direct3D 11 calls on the
// pipeline's device and textures. Their logic is portable and runs in tests against
// stand-ins of these seams; the real glue (LoadLibraryExW, D3D11) is in win/.
#include "video/VideoSurface.h"

#include <cstdint>
#include <memory>

namespace tz {

// A Direct3D 11 object (device, context, texture, buffer) seen as an opaque handle.
using GpuHandle = void*;

struct GpuDevice {
    GpuHandle device = nullptr;  // ID3D11Device
    GpuHandle context = nullptr; // its immediate ID3D11DeviceContext
};

#if defined(_WIN32)
inline GpuDevice gpuDeviceOf(VideoDevice& d) { return {d.device, d.context}; }
inline GpuHandle gpuTextureOf(VideoSurface& s) { return s.texture; }
#else
// The Linux port has no Direct3D objects: these encoders only run against stand-ins
// there, which see the records themselves and a picture's first plane as handles.
inline GpuDevice gpuDeviceOf(VideoDevice& d) { return {&d, nullptr}; }
inline GpuHandle gpuTextureOf(VideoSurface& s) { return s.y; }
#endif

// A vendor runtime library loaded from the system folder.
class IRuntimeLibrary {
public:
    virtual ~IRuntimeLibrary() = default;
    // Loads `name` (e.g. "nvEncodeAPI64.dll") from the system folder only.
    virtual bool load(const char* name) = 0;
    // An export of the loaded library, or null.
    virtual void* symbol(const char* name) = 0;
    // Safe when nothing is loaded.
    virtual void unload() = 0;
};

// The Direct3D 11 calls the encoders make themselves.
class IEncoderGpu {
public:
    virtual ~IEncoderGpu() = default;
    // Counted references (AddRef / Release) on any object.
    virtual void retain(GpuHandle object) = 0;
    virtual void release(GpuHandle object) = 0;
    // An NV12 texture of one level and one sample, default usage, bound as a render
    // target or as a decoder output; null on failure.
    virtual GpuHandle createNv12Texture(const GpuDevice& device, uint32_t width, uint32_t height,
                                        bool renderTarget) = 0;
    // A staging buffer of `bytes` bytes that the CPU can read; null on failure.
    virtual GpuHandle createReadbackBuffer(const GpuDevice& device, uint32_t bytes) = 0;
    // Maps a readback buffer for reading; false on failure.
    virtual bool mapForRead(const GpuDevice& device, GpuHandle buffer, uint8_t*& data, uint32_t& pitch) = 0;
    virtual void unmap(const GpuDevice& device, GpuHandle buffer) = 0;
    // Copies all of `from` (subresource 0) into `to` at (0, 0, 0).
    virtual void copyTexture(const GpuDevice& device, GpuHandle from, GpuHandle to) = 0;
};

} // namespace tz
