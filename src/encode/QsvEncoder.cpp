#include "encode/QsvEncoder.h"

#include "base/Log.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

namespace tz {
namespace {

// The least room for one coded frame, 1 MiB, whatever the bitrate.
constexpr uint32_t kMinBitstreamBytes = 1048576;
// With a 1 ms sleep between tries, a busy device is given at least 100 ms before the frame is
// dropped.
constexpr int kBusyRetries = 100;

// One frame's worth of the rate-control buffer, in KB of 1000 bytes.
mfxU16 bufferKb(uint32_t kbps, uint32_t fps) {
    // At 20000 kbps and 60 fps this is 20000 / 8 = 2500 KB a second, then 2500 / 60 = 41 KB a
    // frame. With fps 0 it gives a full second's worth instead of dividing by zero.
    const uint32_t kb = fps ? kbps / 8 / fps : kbps / 8;
    // A low rate can divide down to 0, which the runtime would read as "not set", so the least is
    // 1. The top is what the 16-bit field holds.
    return mfxU16(kb < 2 ? 1 : std::min<uint32_t>(kb, 0xFFFF));
}

// Rounds up to a multiple of 16: 1080 becomes 1088, while 1920 stays as it is.
mfxU16 align16(uint32_t v) { return mfxU16((v + 15) & ~15u); }

// Used for the log with the profile the driver settled on; anything but the two constrained ones
// is shown as High.
const char* profileName(mfxU16 profile) {
    if (profile == MFX_PROFILE_AVC_CONSTRAINED_HIGH) return "Constrained High";
    if (profile == MFX_PROFILE_AVC_CONSTRAINED_BASELINE) return "Constrained Baseline";
    return "High";
}

} // namespace

// The allocator holds `this`, so the object must stay at its address while a session exists.
// idrControl_ is filled once and passed along with each picture that has to be a key frame.
QsvEncoder::QsvEncoder(const VplApi& api, IEncoderGpu& gpu, IClock& clock)
    : EncoderBase("QSV", clock), api_(api), gpu_(gpu) {
    allocator_.pthis = this;
    allocator_.Alloc = allocCallback;
    allocator_.Lock = lockCallback;
    allocator_.Unlock = unlockCallback;
    allocator_.GetHDL = getHdlCallback;
    allocator_.Free = freeCallback;
    idrControl_.FrameType = MFX_FRAMETYPE_I | MFX_FRAMETYPE_REF | MFX_FRAMETYPE_IDR;
}

QsvEncoder::~QsvEncoder() { close(); }

void QsvEncoder::noteDeviceStatus(mfxStatus status) {
    if (status == MFX_ERR_DEVICE_LOST || status == MFX_ERR_DEVICE_FAILED || status == MFX_ERR_GPU_HANG)
        deviceLost_ = true;
}

bool QsvEncoder::startRuntime(const VideoDevice& device) {
    device_ = device;
    if (device_.device) gpu_.retain(device_.device);
    if (device_.context) gpu_.retain(device_.context);

    loader_ = api_.load();
    if (!loader_) return fail("não foi possível carregar o oneVPL");
    auto filter = [&](const char* name, mfxU32 value) {
        const mfxConfig config = api_.createConfig(loader_);
        if (!config) return false;
        mfxVariant v{};
        v.Type = MFX_VARIANT_TYPE_U32;
        v.Data.U32 = value;
        return api_.setConfigFilterProperty(config, reinterpret_cast<const mfxU8*>(name), v) == MFX_ERR_NONE;
    };
    if (!filter("mfxImplDescription.Impl", MFX_IMPL_TYPE_HARDWARE) ||
        !filter("mfxImplDescription.AccelerationMode", MFX_ACCEL_MODE_VIA_D3D11))
        return fail("falha ao configurar o oneVPL");
    // The implementation of the device's own adapter: with an Intel iGPU and an Arc card,
    // implementation 0 may be the other one.
    const std::optional<uint32_t> adapter = gpu_.adapterIndex(device);
    if (adapter && !filter("DXGIAdapterIndex", *adapter)) return fail("falha ao configurar o oneVPL");
    if (!adapter) logFormat("QSV: o adaptador do device não foi identificado; o oneVPL escolhe a implementação");
    if (const mfxStatus s = api_.createSession(loader_, 0, &session_); s != MFX_ERR_NONE) {
        session_ = nullptr;
        return fail(fmt::format("o vídeo Intel não tem Quick Sync disponível (status {}). Instale ou atualize o "
                                "driver de vídeo Intel pelo site da Intel.",
                                int(s)));
    }
    if (const mfxStatus s = api_.setHandle(session_, MFX_HANDLE_D3D11_DEVICE, device.device); s != MFX_ERR_NONE)
        return fail(fmt::format("o Quick Sync não aceitou o device D3D11 (status {})", int(s)));
    if (const mfxStatus s = api_.setFrameAllocator(session_, &allocator_); s != MFX_ERR_NONE)
        return fail(fmt::format("SetFrameAllocator falhou (status {})", int(s)));
    mfxVersion version{};
    api_.queryVersion(session_, &version);
    logFormat("QSV: runtime oneVPL/Media SDK API {}.{}", version.Major, version.Minor);
    if (adapter) logFormat("QSV: implementação do adaptador {} (DXGI)", *adapter);
    return true;
}

bool QsvEncoder::probe(VideoDevice& device) {
    beginProbe();
    if (!startRuntime(device)) return false;
    close();
    logFormat("QSV: sessão de teste aberta");
    return true;
}

bool QsvEncoder::open(VideoDevice& device, const EncoderConfig& config) {
    beginOpen(config);
    if (config.codec != Codec::H264) return fail("só H.264 é suportado por enquanto");
    if (!startRuntime(device)) return false;

    const bool baseline = config.h264Profile == H264Profile::ConstrainedBaseline;
    codingOption_ = {};
    codingOption_.Header.BufferId = MFX_EXTBUFF_CODING_OPTION;
    codingOption_.Header.BufferSz = sizeof(codingOption_);
    codingOption_.MaxDecFrameBuffering = 1;
    codingOption_.AUDelimiter = MFX_CODINGOPTION_OFF;
    codingOption_.PicTimingSEI = MFX_CODINGOPTION_OFF;
    // Intel's encoder lets a CBR session change TargetKbps through Reset only without
    // HRD conformance; without HRD parameters in the VUI the change needs no new SPS.
    codingOption_.NalHrdConformance = MFX_CODINGOPTION_OFF;
    codingOption_.VuiNalHrdParameters = MFX_CODINGOPTION_OFF;
    // CABAC is not part of Constrained Baseline.
    if (baseline) codingOption_.CAVLC = MFX_CODINGOPTION_ON;
    signalInfo_ = {};
    signalInfo_.Header.BufferId = MFX_EXTBUFF_VIDEO_SIGNAL_INFO;
    signalInfo_.Header.BufferSz = sizeof(signalInfo_);
    signalInfo_.VideoFormat = 5;
    signalInfo_.VideoFullRange = 0;
    signalInfo_.ColourDescriptionPresent = 1;
    signalInfo_.ColourPrimaries = 1;
    signalInfo_.TransferCharacteristics = 1;
    signalInfo_.MatrixCoefficients = 1;
    resetOption_ = {};
    resetOption_.Header.BufferId = MFX_EXTBUFF_ENCODER_RESET_OPTION;
    resetOption_.Header.BufferSz = sizeof(resetOption_);
    resetOption_.StartNewSequence = MFX_CODINGOPTION_OFF;
    extBuffers_[0] = &codingOption_.Header;
    extBuffers_[1] = &signalInfo_.Header;
    extBuffers_[2] = &resetOption_.Header;

    const uint32_t level = h264LevelFor(config.width, config.height, config.fps);
    params_ = {};
    params_.AsyncDepth = 1;
    mfxInfoMFX& m = params_.mfx;
    m.CodecId = MFX_CODEC_AVC;
    m.CodecProfile = mfxU16(baseline ? MFX_PROFILE_AVC_CONSTRAINED_BASELINE : MFX_PROFILE_AVC_CONSTRAINED_HIGH);
    m.CodecLevel = mfxU16(level);
    m.TargetUsage = 4;
    m.GopPicSize = 65535;
    m.GopRefDist = 1;
    m.IdrInterval = 0;
    m.RateControlMethod = MFX_RATECONTROL_CBR;
    m.TargetKbps = m.MaxKbps = mfxU16(std::min<uint32_t>(config.bitrateKbps, 0xFFFF));
    m.InitialDelayInKB = m.BufferSizeInKB = bufferKb(config.bitrateKbps, config.fps);
    m.NumSlice = 4;
    m.NumRefFrame = 1;
    m.FrameInfo.FourCC = MFX_FOURCC_NV12;
    m.FrameInfo.ChromaFormat = MFX_CHROMAFORMAT_YUV420;
    m.FrameInfo.PicStruct = MFX_PICSTRUCT_PROGRESSIVE;
    m.FrameInfo.Width = align16(config.width);
    m.FrameInfo.Height = align16(config.height);
    m.FrameInfo.CropX = m.FrameInfo.CropY = 0;
    m.FrameInfo.CropW = mfxU16(config.width);
    m.FrameInfo.CropH = mfxU16(config.height);
    m.FrameInfo.FrameRateExtN = config.fps;
    m.FrameInfo.FrameRateExtD = 1;
    params_.IOPattern = MFX_IOPATTERN_IN_VIDEO_MEMORY;
    params_.ExtParam = extBuffers_;
    params_.NumExtParam = 2;

    mfxFrameAllocRequest request{};
    if (const mfxStatus s = api_.queryIOSurf(session_, &params_, &request); s < MFX_ERR_NONE)
        return fail(fmt::format("QueryIOSurf falhou (status {}) para {}x{}@{}", int(s), config.width, config.height,
                                config.fps));
    if (allocFrames(request, inputResponse_) != MFX_ERR_NONE)
        return fail("falha ao criar as texturas de entrada do codificador");
    haveInputResponse_ = true;
    surfaces_.assign(inputResponse_.NumFrameActual, mfxFrameSurface1{});
    for (size_t i = 0; i < surfaces_.size(); ++i) {
        surfaces_[i].Info = m.FrameInfo;
        surfaces_[i].Data.MemId = inputResponse_.mids[i];
    }

    const mfxStatus initStatus = api_.init(session_, &params_);
    if (initStatus < MFX_ERR_NONE)
        return fail(fmt::format("Init do codificador falhou (status {}) para {}x{}@{}", int(initStatus), config.width,
                                config.height, config.fps));
    initialized_ = true;

    mfxVideoParam actual{};
    api_.getVideoParam(session_, &actual);
    const uint64_t multiplier = std::max<uint64_t>(1, actual.mfx.BRCParamMultiplier);
    const size_t bitstreamSize = size_t(std::max<uint64_t>(kMinBitstreamBytes, multiplier * actual.mfx.BufferSizeInKB * 4000));
    bitstreamBytes_.assign(bitstreamSize, 0);
    bitstream_ = {};
    bitstream_.Data = bitstreamBytes_.data();
    bitstream_.MaxLength = mfxU32(bitstreamSize);
    output_.reserve(bitstreamSize);

    logFormat("QSV: sessão H.264 {}x{}@{} {} kbps, nível {}.{}, perfil {}, {} texturas de entrada{}", config.width,
              config.height, config.fps, config.bitrateKbps, actual.mfx.CodecLevel / 10, actual.mfx.CodecLevel % 10,
              profileName(actual.mfx.CodecProfile), surfaces_.size(),
              initStatus == MFX_WRN_INCOMPATIBLE_VIDEO_PARAM ? " (parâmetros ajustados pelo driver)" : "");
    return true;
}

void QsvEncoder::applyPendingBitrate() {
    const uint32_t kbps = pendingBitrate_.take();
    mfxInfoMFX& m = params_.mfx;
    if (kbps == 0 || kbps == m.TargetKbps) return;
    const mfxInfoMFX before = m;
    m.TargetKbps = m.MaxKbps = mfxU16(std::min<uint32_t>(kbps, 0xFFFF));
    m.BufferSizeInKB = m.InitialDelayInKB = bufferKb(kbps, config_.fps);
    // The reset option only for this call: it keeps the coded sequence going.
    params_.NumExtParam = 3;
    const mfxStatus s = api_.reset(session_, &params_);
    params_.NumExtParam = 2;
    if (s < MFX_ERR_NONE) {
        logFormat("QSV: Reset para {} kbps falhou (status {})", kbps, int(s));
        // The session still runs at the old rate; remembering it lets the same value be tried again.
        m = before;
    }
}

bool QsvEncoder::encode(VideoSurface& input, int64_t timestamp, EncodedFrame& out) {
    if (!initialized_) return false;
    applyPendingBitrate();

    auto freeSurface = std::find_if(surfaces_.begin(), surfaces_.end(),
                                    [](const mfxFrameSurface1& s) { return s.Data.Locked == 0; });
    if (freeSurface == surfaces_.end()) {
        logFormat("QSV: nenhuma textura de entrada livre");
        return false;
    }
    mfxFrameSurface1& surface = *freeSurface;
    gpu_.copyTexture(device_, input.texture, surface.Data.MemId);
    surface.Data.TimeStamp = mfxU64(timestamp);

    const bool forceIdr = keyframes_.takeFor(timestamp);
    // A forced IDR that never came out is still owed to whoever asked for it.
    auto giveBack = [&] {
        if (forceIdr) keyframes_.giveBack();
        return false;
    };
    mfxSyncPoint sync = nullptr;
    mfxStatus s = MFX_ERR_NONE;
    for (int retry = 0;; ++retry) {
        s = api_.encodeFrameAsync(session_, forceIdr ? &idrControl_ : nullptr, &surface, &bitstream_, &sync);
        if (s != MFX_WRN_DEVICE_BUSY || retry == kBusyRetries) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (s == MFX_ERR_MORE_DATA) return giveBack();
    noteDeviceStatus(s);
    if (s < MFX_ERR_NONE || s == MFX_WRN_DEVICE_BUSY || !sync) {
        logFormat("QSV: EncodeFrameAsync falhou (status {})", int(s));
        return giveBack();
    }
    if (const mfxStatus sy = api_.syncOperation(session_, sync, 1000); sy != MFX_ERR_NONE) {
        noteDeviceStatus(sy);
        logFormat("QSV: SyncOperation falhou (status {})", int(sy));
        return giveBack();
    }

    const uint8_t* begin = bitstream_.Data + bitstream_.DataOffset;
    output_.assign(begin, begin + bitstream_.DataLength);
    bitstream_.DataOffset = 0;
    bitstream_.DataLength = 0;
    const bool keyframe = (bitstream_.FrameType & MFX_FRAMETYPE_IDR) != 0;
    handOut(out, timestamp, keyframe);
    keyframes_.noteOutput(keyframe, timestamp);
    return true;
}

// The order is encoder, session, loader, then textures, then the device, so nothing is freed while
// something above it may still use it. Members are checked first and reset after, so it also suits
// a partial start or a second call.
void QsvEncoder::close() {
    if (session_) {
        if (initialized_) api_.close(session_);
        api_.closeSession(session_);
    }
    if (loader_) api_.unload(loader_);
    session_ = nullptr;
    loader_ = nullptr;
    initialized_ = false;
    surfaces_.clear();
    if (haveInputResponse_) freeFrames(inputResponse_);
    haveInputResponse_ = false;
    inputResponse_ = {};
    // Whatever the runtime allocated and never freed.
    while (!allocations_.empty()) freeFrames(allocations_.back().response);
    // Dropped before the bytes it points to.
    bitstream_ = {};
    bitstreamBytes_.clear();
    if (device_.context) gpu_.release(device_.context);
    if (device_.device) gpu_.release(device_.device);
    device_ = {};
    forgetRequests();
}

// --- The frame allocator ---------------------------------------------------------

mfxStatus QsvEncoder::allocFrames(const mfxFrameAllocRequest& request, mfxFrameAllocResponse& response) {
    // Two kinds of memory are served: NV12 pictures as textures, and P8, which the runtime uses
    // for coded data, as buffers the CPU can read. Other formats or memory not meant for video are
    // refused.
    const bool nv12 = request.Info.FourCC == MFX_FOURCC_NV12;
    const bool p8 = request.Info.FourCC == MFX_FOURCC_P8;
    const bool video = (request.Type & (MFX_MEMTYPE_DXVA2_DECODER_TARGET | MFX_MEMTYPE_DXVA2_PROCESSOR_TARGET)) != 0;
    if (!(nv12 || p8) || !video) return MFX_ERR_UNSUPPORTED;
    // A suggestion of 0 still gives one frame.
    const mfxU16 count = std::max<mfxU16>(1, request.NumFrameSuggested);
    const bool renderTarget = (request.Type & MFX_MEMTYPE_DXVA2_PROCESSOR_TARGET) != 0;
    // The unique_ptr frees the array if a texture cannot be made; after success release() passes
    // it to allocations_, and freeFrames() deletes it.
    auto mids = std::make_unique<mfxMemId[]>(count);
    for (mfxU16 i = 0; i < count; ++i) {
        mids[i] = nv12 ? gpu_.createNv12Texture(device_, request.Info.Width, request.Info.Height, renderTarget)
                       : gpu_.createReadbackBuffer(device_, uint32_t(request.Info.Width) * request.Info.Height);
        if (!mids[i]) {
            // All or nothing: if the third of four fails, the first two are released and nothing
            // is recorded.
            for (mfxU16 j = 0; j < i; ++j) gpu_.release(mids[j]);
            return MFX_ERR_MEMORY_ALLOC;
        }
    }
    response = {};
    response.mids = mids.release();
    response.NumFrameActual = count;
    // Remembers whether these are buffers, because the lock callbacks accept no textures.
    allocations_.push_back({response, p8});
    return MFX_ERR_NONE;
}

mfxStatus QsvEncoder::freeFrames(mfxFrameAllocResponse& response) {
    // The address of the mids array identifies an allocation, since copies of a response share it.
    // An unknown one is reported and nothing is released.
    auto it = std::find_if(allocations_.begin(), allocations_.end(),
                           [&](const Allocation& a) { return a.response.mids == response.mids; });
    if (it == allocations_.end()) return MFX_ERR_INVALID_HANDLE;
    for (mfxU16 i = 0; i < it->response.NumFrameActual; ++i) gpu_.release(it->response.mids[i]);
    delete[] it->response.mids;
    allocations_.erase(it);
    response.mids = nullptr;
    response.NumFrameActual = 0;
    return MFX_ERR_NONE;
}

// A linear search through the buffer allocations; the lists are short.
bool QsvEncoder::isBuffer(mfxMemId mid) const {
    for (const Allocation& a : allocations_)
        if (a.buffers && std::find(a.response.mids, a.response.mids + a.response.NumFrameActual, mid) !=
                             a.response.mids + a.response.NumFrameActual)
            return true;
    return false;
}

mfxStatus MFX_CDECL QsvEncoder::allocCallback(mfxHDL pthis, mfxFrameAllocRequest* request,
                                              mfxFrameAllocResponse* response) {
    if (!request || !response) return MFX_ERR_NULL_PTR;
    return static_cast<QsvEncoder*>(pthis)->allocFrames(*request, *response);
}

// Maps a readback buffer so the runtime can read it on the CPU. Textures are answered with
// "unsupported", as they have no CPU access.
mfxStatus MFX_CDECL QsvEncoder::lockCallback(mfxHDL pthis, mfxMemId mid, mfxFrameData* ptr) {
    auto* self = static_cast<QsvEncoder*>(pthis);
    if (!ptr || !self->isBuffer(mid)) return MFX_ERR_UNSUPPORTED;
    uint8_t* data = nullptr;
    uint32_t pitch = 0;
    if (!self->gpu_.mapForRead(self->device_, mid, data, pitch)) return MFX_ERR_LOCK_MEMORY;
    ptr->Y = data;
    // The pitch is split over two 16-bit fields: 70000 becomes 1 high and 4464 low.
    ptr->PitchHigh = mfxU16(pitch >> 16);
    ptr->PitchLow = mfxU16(pitch & 0xFFFF);
    return MFX_ERR_NONE;
}

// Undoes lockCallback(). The frame data is optional here; when given, its pointers are cleared so
// the unmapped memory is not used again.
mfxStatus MFX_CDECL QsvEncoder::unlockCallback(mfxHDL pthis, mfxMemId mid, mfxFrameData* ptr) {
    auto* self = static_cast<QsvEncoder*>(pthis);
    if (!self->isBuffer(mid)) return MFX_ERR_UNSUPPORTED;
    self->gpu_.unmap(self->device_, mid);
    if (ptr) {
        ptr->Y = ptr->U = ptr->V = ptr->A = nullptr;
        ptr->PitchHigh = ptr->PitchLow = 0;
    }
    return MFX_ERR_NONE;
}

// The memory id is the Direct3D object itself, so no lookup is needed. For Direct3D 11 the runtime
// passes room for a pair: the object and its subresource index.
mfxStatus MFX_CDECL QsvEncoder::getHdlCallback(mfxHDL, mfxMemId mid, mfxHDL* handle) {
    if (!handle) return MFX_ERR_NULL_PTR;
    auto* pair = reinterpret_cast<mfxHDLPair*>(handle);
    pair->first = mid;
    pair->second = nullptr; // subresource 0
    return MFX_ERR_NONE;
}

// The runtime returns an allocation here. For the encoder's own pool the answer is success with
// nothing freed, so the runtime sees no error.
mfxStatus MFX_CDECL QsvEncoder::freeCallback(mfxHDL pthis, mfxFrameAllocResponse* response) {
    if (!response) return MFX_ERR_NULL_PTR;
    auto* self = static_cast<QsvEncoder*>(pthis);
    // The input textures belong to the encoder's own response and live until close.
    if (self->haveInputResponse_ && response->mids == self->inputResponse_.mids) return MFX_ERR_NONE;
    return self->freeFrames(*response);
}

} // namespace tz
