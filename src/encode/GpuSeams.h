#pragma once
// What the Windows hardware encoders need from the system besides their vendor's
// runtime: loading that runtime's library, and a few Direct3D 11 calls on the
// pipeline's device and textures, which they see as the handles of VideoDevice and
// VideoSurface. Their logic is portable and runs in tests against stand-ins of these
// seams; the real glue (LoadLibraryExW, D3D11) is in win/.
#include "video/VideoSurface.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace tz {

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
    virtual void retain(VideoHandle object) = 0;
    virtual void release(VideoHandle object) = 0;
    // An NV12 texture of one level and one sample, default usage, bound as a render
    // target or as a decoder output; null on failure.
    virtual VideoHandle createNv12Texture(const VideoDevice& device, uint32_t width, uint32_t height,
                                        bool renderTarget) = 0;
    // A staging buffer of `bytes` bytes that the CPU can read; null on failure.
    virtual VideoHandle createReadbackBuffer(const VideoDevice& device, uint32_t bytes) = 0;
    // Maps a readback buffer for reading; false on failure.
    virtual bool mapForRead(const VideoDevice& device, VideoHandle buffer, uint8_t*& data, uint32_t& pitch) = 0;
    virtual void unmap(const VideoDevice& device, VideoHandle buffer) = 0;
    // Copies all of `from` (subresource 0) into `to` at (0, 0, 0).
    virtual void copyTexture(const VideoDevice& device, VideoHandle from, VideoHandle to) = 0;
    // The index of the device's adapter among IDXGIFactory1::EnumAdapters1's; empty when
    // it cannot be told.
    virtual std::optional<uint32_t> adapterIndex(const VideoDevice& device) = 0;
};

} // namespace tz
