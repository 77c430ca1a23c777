#pragma once
// The encoder for AMD cards: H.264 through the driver's AMF runtime (VCE/VCN), for
// ultra-low-latency use at constant bitrate with a one-frame buffer, no B-frames and
// four slices, straight from the pipeline's NV12 textures wrapped as AMF surfaces.
// The runtime is reached through its two exports and AMF's own factory, context,
// component, surface and buffer interfaces, so the logic runs against stand-ins.
#include "base/Clock.h"
#include "encode/EncoderBase.h"
#include "encode/GpuSeams.h"

#include <components/Component.h>
#include <core/Context.h>
#include <core/Factory.h>
#include <core/Surface.h>

#include <memory>

namespace tz {

class AmfEncoder final : public EncoderBase {
public:
    static constexpr size_t kMaxSurfaces = 4;

    AmfEncoder(std::unique_ptr<IRuntimeLibrary> library, IEncoderGpu& gpu, IClock& clock = systemClock());
    ~AmfEncoder() override;

    bool open(VideoDevice& device, const EncoderConfig& config) override;
    bool encode(VideoSurface& input, int64_t timestamp, EncodedFrame& out) override;
    void close() override;
    bool probe(VideoDevice& device) override;

    bool isOpen() const { return initialized_; }
    uint32_t bitrateInForce() const { return kbpsInForce_; }

private:
    struct Wrapped {
        VideoHandle texture = nullptr;
        amf::AMFSurfacePtr surface;
    };

    bool startRuntime(const VideoDevice& device);
    void applyBitrate(uint32_t kbps);
    amf::AMFSurface* surfaceFor(VideoHandle texture);
    // The next output, waiting until `deadline` at most; empty `data` when none came.
    AMF_RESULT nextOutput(amf::AMFDataPtr& data, int64_t deadline);
    // A submitted picture whose output did not come in time: viewers never get it, so
    // the pictures after it are held back until a key frame, asked for at once.
    void pictureLost();

    std::unique_ptr<IRuntimeLibrary> library_;
    IEncoderGpu& gpu_;
    bool loaded_ = false;
    amf::AMFFactory* factory_ = nullptr;
    amf::AMFContextPtr context_;
    amf::AMFComponentPtr component_;
    bool initialized_ = false; // the component's Init succeeded
    bool queryTimeout_ = false; // the component took "QueryTimeout": QueryOutput waits by itself
    bool awaitingKeyframe_ = false; // a picture was lost since the last key frame
    Wrapped surfaces_[kMaxSurfaces];
    size_t surfaceCount_ = 0;
    uint32_t kbpsInForce_ = 0;
};

} // namespace tz
