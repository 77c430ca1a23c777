#pragma once
// What the pipeline needs from the platform: the capture API check, the graphics
// adapters, the shared device, the GPU fence, the scalers, the encoders and the
// capture object. The pipeline's adapter choice, track logic, texts and statistics
// are portable (Pipeline.cpp); only these steps differ between Windows (DXGI,
// D3D11, Windows.Graphics.Capture) and the Linux port (libavcodec families, CPU
// pictures, X11).
#include "base/Clock.h"
#include "video/EncoderTypes.h"
#include "video/ICapture.h"
#include "video/IEncoder.h"
#include "video/IScaler.h"
#include "video/VideoSurface.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tz {

// One graphics adapter as the platform enumerates it. The pipeline skips software
// adapters and vendors other than the three families, sorts and filters the rest.
struct VideoAdapter {
    std::string description; // UTF-8 (DXGI's Description on Windows)
    uint32_t pciVendorId = 0;
    bool software = false;   // DXGI_ADAPTER_FLAG_SOFTWARE
    uint32_t index = 0;      // the platform's own reference, e.g. the EnumAdapters1 index
};

// The wait for the GPU work of scaling, once per source frame, so that scale and
// encode times are measured apart. Windows: ID3D11Fence signalled on the
// ID3D11DeviceContext4, Flush, SetEventOnCompletion and a bounded wait. Where scaling
// finishes inside IScaler::process (the Linux port) the wait returns at once.
class IGpuFence {
public:
    virtual ~IGpuFence() = default;
    // Signals the next fence value after the work issued so far and waits at most
    // timeoutMs for it; a time-out or failure just returns.
    virtual void waitForGpu(uint32_t timeoutMs) = 0;
};

class IVideoPlatform {
public:
    virtual ~IVideoPlatform() = default;

    // GraphicsCaptureSession::IsSupported on Windows; whether the port can capture at all.
    virtual bool captureSupported() = 0;
    // Every adapter in enumeration order (an adapter whose description cannot be read
    // is left out). Empty when the list cannot be made.
    virtual std::vector<VideoAdapter> listAdapters() = 0;
    // Creates the shared device with video support on `adapter`, made safe for use from
    // several threads. False on failure (the pipeline logs it and tries the next one).
    virtual bool createDevice(const VideoAdapter& adapter, VideoDevice& device) = 0;
    // Releases what createDevice made. Called once per successful createDevice.
    virtual void releaseDevice(VideoDevice& device) = 0;

    // The port's last resort when no adapter of the three families could be used and
    // no family was asked for: a device whose encoders need no GPU (the Linux port's
    // libx264). Filled `adapter` is passed back to createDevice and createEncoder;
    // its description names the encoder. Windows has none.
    virtual bool softwareFallback(VideoAdapter& adapter) {
        (void)adapter;
        return false;
    }

    // A new, closed encoder for a device made by createDevice. `vendor` is the family
    // of the adapter, empty for the software fallback. Null when none can be made.
    virtual std::unique_ptr<IEncoder> createEncoder(const VideoDevice& device,
                                                    std::optional<GpuVendor> vendor) = 0;
    // A new, empty scaler.
    virtual std::unique_ptr<IScaler> createScaler() = 0;
    // The fence objects on the device, or null when they cannot be made (the pipeline
    // logs it and works without the wait).
    virtual std::unique_ptr<IGpuFence> createFence(VideoDevice& device) = 0;
    // The capture object on the device.
    virtual std::shared_ptr<ICapture> createCapture(VideoDevice& device, IClock& clock) = 0;

    // Whether the device was removed or reset (a driver update, a TDR, a game resetting
    // the GPU: GetDeviceRemovedReason on Windows), with the reason for the log. Any
    // thread. Nothing but a new device works again after that.
    virtual bool deviceLost(const VideoDevice& device, std::string& reason) {
        (void)device;
        (void)reason;
        return false;
    }
};

} // namespace tz
