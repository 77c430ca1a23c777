#pragma once
// The Linux port's video platform. Adapters are the DRM render nodes that sysfs lists
// (/sys/class/drm/renderD*/device/vendor); a "device" only names the encoder family
// and its render node, as pictures live in memory. Encoders are libavcodec's
// (h264_nvenc / av1_nvenc, h264_vaapi, h264_qsv), and when no family opens, libx264
// in software. Scaling is libswscale's and finishes inside the scaler, so the fence
// has nothing to wait for.
#include "video/IVideoPlatform.h"

#include <functional>
#include <string>

namespace tz {

class LinuxVideoPlatform final : public IVideoPlatform {
public:
    using CaptureFactory = std::function<std::shared_ptr<ICapture>(VideoDevice&, IClock&)>;

    // `drmClass` is the sysfs folder of DRM devices; `clock` is the one the capture
    // stamps frames with (the encoders space key frames in its ticks).
    explicit LinuxVideoPlatform(CaptureFactory captureFactory,
                                std::string drmClass = "/sys/class/drm",
                                IClock& clock = systemClock());

    bool captureSupported() override { return true; }
    std::vector<VideoAdapter> listAdapters() override;
    bool createDevice(const VideoAdapter& adapter, VideoDevice& device) override;
    void releaseDevice(VideoDevice& device) override;
    bool softwareFallback(VideoAdapter& adapter) override;
    std::unique_ptr<IEncoder> createEncoder(const VideoDevice& device,
                                            std::optional<GpuVendor> vendor) override;
    std::unique_ptr<IScaler> createScaler() override;
    std::unique_ptr<IGpuFence> createFence(VideoDevice& device) override;
    std::shared_ptr<ICapture> createCapture(VideoDevice& device, IClock& clock) override;

    // Index of the software fallback's adapter (no render node).
    static constexpr uint32_t kSoftwareIndex = 0xFFFFFFFFu;

private:
    CaptureFactory captureFactory_;
    std::string drmClass_;
    IClock& clock_;
};

} // namespace tz
