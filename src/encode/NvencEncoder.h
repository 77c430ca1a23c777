#pragma once
// The encoder for NVIDIA cards: H.264 (Constrained High, else High; or Constrained
// Baseline on request) and AV1 Main through the driver's NVENC runtime, straight
// from the pipeline's NV12 textures. CBR with a one-frame buffer, no B-frames, an
// endless GOP, ultra-low-latency tuning. The runtime is reached only through its two
// exports and the function list they fill, so the logic runs anywhere a stand-in of
// them exists.
#include "base/Clock.h"
#include "encode/EncoderBase.h"
#include "encode/GpuSeams.h"
#include "encode/NvencApi.h"

#include <memory>
#include <string>

namespace tz {

class NvencEncoder final : public EncoderBase {
public:
    // The most textures one session registers: the scaler's ring and a spare.
    static constexpr size_t kMaxRegistrations = 4;

    NvencEncoder(std::unique_ptr<IRuntimeLibrary> library, IEncoderGpu& gpu, IClock& clock = systemClock());
    ~NvencEncoder() override;

    bool open(VideoDevice& device, const EncoderConfig& config) override;
    bool encode(VideoSurface& input, int64_t timestamp, EncodedFrame& out) override;
    void close() override;
    bool probe(VideoDevice& device) override;
    bool supportsAv1() const override { return av1Capable_; }

    bool isOpen() const { return encoder_ != nullptr; }

private:
    struct Registration {
        VideoHandle texture = nullptr;
        NV_ENC_REGISTERED_PTR resource = nullptr;
    };

    bool startRuntime(const VideoDevice& device);
    bool hasAv1();
    bool chooseH264Profile(GUID& profile, const char*& name);
    void applyPendingBitrate();
    Registration* registrationFor(VideoHandle texture);
    // Passes `status` on, noting the runtime's device-lost status.
    NVENCSTATUS noted(NVENCSTATUS status);
    // "{} falhou (status {}): {}" with the runtime's own text when a session exists.
    std::string callFailed(const char* function, NVENCSTATUS status);

    std::unique_ptr<IRuntimeLibrary> library_;
    IEncoderGpu& gpu_;
    bool loaded_ = false;
    bool initialized_ = false; // NvEncInitializeEncoder succeeded
    NV_ENCODE_API_FUNCTION_LIST fns_{};
    void* encoder_ = nullptr;
    NV_ENC_CONFIG encodeConfig_{};
    NV_ENC_INITIALIZE_PARAMS initParams_{};
    NV_ENC_OUTPUT_PTR bitstream_ = nullptr;
    Registration registrations_[kMaxRegistrations]{};
    size_t registrationCount_ = 0;
    bool av1Capable_ = false;
};

} // namespace tz
