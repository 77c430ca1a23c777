#pragma once
// The encoder for Intel graphics: H.264 through Quick Sync, reached with the oneVPL
// dispatcher. CBR with a one-frame buffer, no B-frames, four slices, no periodic IDR.
// Each picture is copied on the GPU into one of the encoder's own input textures,
// which it allocates through this class's Direct3D 11 frame allocator. The
// dispatcher's calls come through a table (VplApi), so the logic runs against a
// scripted one.
#include "base/Clock.h"
#include "encode/EncoderBase.h"
#include "encode/GpuSeams.h"

#include <vpl/mfx.h>

#include <vector>

namespace tz {

// The oneVPL dispatcher calls the encoder makes, by their own signatures.
struct VplApi {
    decltype(&MFXLoad) load;
    decltype(&MFXCreateConfig) createConfig;
    decltype(&MFXSetConfigFilterProperty) setConfigFilterProperty;
    decltype(&MFXCreateSession) createSession;
    decltype(&MFXQueryVersion) queryVersion;
    decltype(&MFXVideoCORE_SetHandle) setHandle;
    decltype(&MFXVideoCORE_SetFrameAllocator) setFrameAllocator;
    decltype(&MFXVideoENCODE_QueryIOSurf) queryIOSurf;
    decltype(&MFXVideoENCODE_Init) init;
    decltype(&MFXVideoENCODE_GetVideoParam) getVideoParam;
    decltype(&MFXVideoENCODE_Reset) reset;
    decltype(&MFXVideoENCODE_EncodeFrameAsync) encodeFrameAsync;
    decltype(&MFXVideoCORE_SyncOperation) syncOperation;
    decltype(&MFXVideoENCODE_Close) close;
    decltype(&MFXClose) closeSession;
    decltype(&MFXUnload) unload;
};

class QsvEncoder final : public EncoderBase {
public:
    QsvEncoder(const VplApi& api, IEncoderGpu& gpu, IClock& clock = systemClock());
    ~QsvEncoder() override;

    bool open(VideoDevice& device, const EncoderConfig& config) override;
    bool encode(VideoSurface& input, int64_t timestamp, EncodedFrame& out) override;
    void close() override;
    bool probe(VideoDevice& device) override;

    bool isOpen() const { return initialized_; }
    const mfxVideoParam& params() const { return params_; }

private:
    struct Allocation {
        mfxFrameAllocResponse response{};
        bool buffers = false; // readback buffers rather than textures
    };

    bool startRuntime(const VideoDevice& device);
    void applyPendingBitrate();
    // The runtime's statuses for a lost device (MFX_ERR_DEVICE_LOST, _DEVICE_FAILED, _GPU_HANG).
    void noteDeviceStatus(mfxStatus status);

    // The frame allocator's callbacks; `pthis` is the encoder.
    static mfxStatus MFX_CDECL allocCallback(mfxHDL pthis, mfxFrameAllocRequest* request,
                                             mfxFrameAllocResponse* response);
    static mfxStatus MFX_CDECL lockCallback(mfxHDL pthis, mfxMemId mid, mfxFrameData* ptr);
    static mfxStatus MFX_CDECL unlockCallback(mfxHDL pthis, mfxMemId mid, mfxFrameData* ptr);
    static mfxStatus MFX_CDECL getHdlCallback(mfxHDL pthis, mfxMemId mid, mfxHDL* handle);
    static mfxStatus MFX_CDECL freeCallback(mfxHDL pthis, mfxFrameAllocResponse* response);
    mfxStatus allocFrames(const mfxFrameAllocRequest& request, mfxFrameAllocResponse& response);
    mfxStatus freeFrames(mfxFrameAllocResponse& response);
    bool isBuffer(mfxMemId mid) const;

    VplApi api_;
    IEncoderGpu& gpu_;
    mfxLoader loader_ = nullptr;
    mfxSession session_ = nullptr;
    bool initialized_ = false;
    VideoDevice device_{};
    mfxFrameAllocator allocator_{};
    std::vector<Allocation> allocations_;
    mfxFrameAllocResponse inputResponse_{};
    bool haveInputResponse_ = false;
    mfxVideoParam params_{};
    mfxExtCodingOption codingOption_{};
    mfxExtVideoSignalInfo signalInfo_{};
    mfxExtEncoderResetOption resetOption_{};
    mfxExtBuffer* extBuffers_[3]{};
    std::vector<mfxFrameSurface1> surfaces_;
    std::vector<uint8_t> bitstreamBytes_;
    mfxBitstream bitstream_{};
    mfxEncodeCtrl idrControl_{};
};

} // namespace tz
