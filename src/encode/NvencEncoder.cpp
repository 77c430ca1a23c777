#include "encode/NvencEncoder.h"

#include "base/Log.h"
#include "base/Product.h"
#include "video/NvencTuning.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace tz {
namespace {

// A bytewise comparison is enough because GUID is 16 bytes with no padding.
bool sameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

// Out-of-range presets are clamped instead of refused: 0 gives P1 and 9 gives P7. The result
// refers to a header constant, so it stays valid after the call.
const GUID& presetGuid(int preset) {
    static const GUID* const kPresets[] = {&NV_ENC_PRESET_P1_GUID, &NV_ENC_PRESET_P2_GUID, &NV_ENC_PRESET_P3_GUID,
                                           &NV_ENC_PRESET_P4_GUID, &NV_ENC_PRESET_P5_GUID, &NV_ENC_PRESET_P6_GUID,
                                           &NV_ENC_PRESET_P7_GUID};
    return *kPresets[std::clamp(preset, 1, 7) - 1];
}

} // namespace

// Nothing is loaded here; that waits for probe() or open(). The encoder owns the library but only
// refers to `gpu`, which must outlive it because close() releases textures through it.
NvencEncoder::NvencEncoder(std::unique_ptr<IRuntimeLibrary> library, IEncoderGpu& gpu, IClock& clock)
    : EncoderBase("NVENC", clock), library_(std::move(library)), gpu_(gpu) {}

NvencEncoder::~NvencEncoder() { close(); }

NVENCSTATUS NvencEncoder::noted(NVENCSTATUS status) {
    // "The device passed to the API call is no longer available and needs to be reinitialized."
    if (status == NV_ENC_ERR_DEVICE_NOT_EXIST) deviceLost_ = true;
    return status;
}

// The runtime keeps its error text per session, so it is asked only when a session and the
// function exist. Before that, as when the function table itself could not be filled, the text
// after the colon is empty. Call this before close(), which drops both.
std::string NvencEncoder::callFailed(const char* function, NVENCSTATUS status) {
    const char* detail = nullptr;
    if (encoder_ && fns_.nvEncGetLastErrorString) detail = fns_.nvEncGetLastErrorString(encoder_);
    return fmt::format("{} falhou (status {}): {}", function, int(status), detail ? detail : "");
}

bool NvencEncoder::startRuntime(const VideoDevice& device) {
    if (!library_->load("nvEncodeAPI64.dll"))
        return fail("o driver NVIDIA não tem o codificador de vídeo (nvEncodeAPI64.dll). Reinstale o driver "
                    "pelo site da NVIDIA.");
    loaded_ = true;
    const auto getMaxVersion =
        reinterpret_cast<NvencGetMaxSupportedVersionFn>(library_->symbol("NvEncodeAPIGetMaxSupportedVersion"));
    const auto createInstance =
        reinterpret_cast<NvencCreateInstanceFn>(library_->symbol("NvEncodeAPICreateInstance"));
    if (!getMaxVersion || !createInstance)
        return fail("o driver NVIDIA está incompleto (nvEncodeAPI64.dll). Reinstale o driver pelo site da NVIDIA.");

    uint32_t version = 0;
    if (getMaxVersion(&version) != NV_ENC_SUCCESS) version = 0;
    if (version < kNvencMinVersion)
        return fail(fmt::format("o driver NVIDIA é antigo demais (NVENC {}.{}; o {} precisa de {}.{}). Atualize o "
                                "driver pelo GeForce Experience, NVIDIA App ou site da NVIDIA.",
                                version / 16, version % 16, kProductName, kNvencMinVersion / 16, kNvencMinVersion % 16));

    fns_ = {};
    fns_.version = NV_ENCODE_API_FUNCTION_LIST_VER;
    if (const NVENCSTATUS status = createInstance(&fns_); status != NV_ENC_SUCCESS)
        return fail(callFailed("NvEncodeAPICreateInstance", status));

    NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS params{};
    params.version = NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER;
    params.deviceType = NV_ENC_DEVICE_TYPE_DIRECTX;
    params.device = device.device;
    params.apiVersion = NVENCAPI_VERSION;
    void* session = nullptr;
    const NVENCSTATUS status = fns_.nvEncOpenEncodeSessionEx(&params, &session);
    // A runtime may hand out a handle even for a refused session; it is destroyed with the rest.
    encoder_ = session;
    switch (status) {
    case NV_ENC_SUCCESS: return true;
    case NV_ENC_ERR_NO_ENCODE_DEVICE:
    case NV_ENC_ERR_UNSUPPORTED_DEVICE:
        return fail("esta placa não tem codificador de vídeo (NVENC). Alguns modelos de entrada, como a GT 1030, "
                    "não têm.");
    case NV_ENC_ERR_OUT_OF_MEMORY:
    case NV_ENC_ERR_INCOMPATIBLE_CLIENT_KEY:
        return fail("o codificador de vídeo da placa está ocupado. Feche OBS, gravação da NVIDIA "
                    "(ShadowPlay/Instant Replay) ou outro programa que esteja gravando a tela.");
    case NV_ENC_ERR_INVALID_VERSION: return fail("o driver NVIDIA é antigo demais. Atualize o driver.");
    default: return fail(callFailed("NvEncOpenEncodeSessionEx", status));
    }
}

// Needs an open session. Any failed query or an empty list reads as "no AV1", so callers cannot
// tell an error from a card that lacks it.
bool NvencEncoder::hasAv1() {
    uint32_t count = 0;
    if (fns_.nvEncGetEncodeGUIDCount(encoder_, &count) != NV_ENC_SUCCESS || count == 0) return false;
    std::vector<GUID> guids(count);
    uint32_t returned = 0;
    if (fns_.nvEncGetEncodeGUIDs(encoder_, guids.data(), count, &returned) != NV_ENC_SUCCESS) return false;
    // The vector holds `count` entries, so a larger `returned` must not push the search past its
    // end, and a smaller one leaves unfilled entries out.
    const uint32_t n = std::min(count, returned);
    return std::any_of(guids.begin(), guids.begin() + n,
                       [](const GUID& g) { return sameGuid(g, NV_ENC_CODEC_AV1_GUID); });
}

bool NvencEncoder::probe(VideoDevice& device) {
    beginProbe();
    av1Capable_ = false;
    if (!startRuntime(device)) return false;
    av1Capable_ = hasAv1();
    close();
    logFormat("NVENC: sessão de teste aberta{}", av1Capable_ ? "; a placa codifica AV1" : "");
    return true;
}

// Reads the session's H.264 profiles and writes `profile` and `name` only when it returns true.
// Constrained Baseline has no fallback, since a receiver that asked for it may not decode the High
// tools. Otherwise Constrained High is preferred and plain High is second.
bool NvencEncoder::chooseH264Profile(GUID& profile, const char*& name) {
    constexpr uint32_t kRoom = 32;
    GUID list[kRoom]{};
    uint32_t count = 0;
    if (fns_.nvEncGetEncodeProfileGUIDs(encoder_, NV_ENC_CODEC_H264_GUID, list, kRoom, &count) != NV_ENC_SUCCESS)
        return false;
    const GUID* begin = list;
    // The search ends at the 32 entries there is room for, even if the runtime reports a larger
    // count.
    const GUID* end = list + std::min(count, kRoom);
    auto has = [&](const GUID& g) { return std::any_of(begin, end, [&](const GUID& x) { return sameGuid(x, g); }); };
    if (config_.h264Profile == H264Profile::ConstrainedBaseline) {
        // NVENC's Baseline has none of the tools Constrained Baseline leaves out once
        // CAVLC is chosen (no FMO, ASO, redundant slices or B-frames).
        if (!has(NV_ENC_H264_PROFILE_BASELINE_GUID)) return false;
        profile = NV_ENC_H264_PROFILE_BASELINE_GUID;
        name = "Constrained Baseline";
        return true;
    }
    if (has(NV_ENC_H264_PROFILE_CONSTRAINED_HIGH_GUID)) {
        profile = NV_ENC_H264_PROFILE_CONSTRAINED_HIGH_GUID;
        name = "Constrained High";
        return true;
    }
    if (has(NV_ENC_H264_PROFILE_HIGH_GUID)) {
        profile = NV_ENC_H264_PROFILE_HIGH_GUID;
        name = "High";
        return true;
    }
    return false;
}

bool NvencEncoder::open(VideoDevice& device, const EncoderConfig& config) {
    beginOpen(config);
    if (!startRuntime(device)) return false;

    const bool av1 = config.codec == Codec::AV1;
    const GUID codec = av1 ? NV_ENC_CODEC_AV1_GUID : NV_ENC_CODEC_H264_GUID;
    const NvencTuning tuning = nvencTuning().value_or(NvencTuning{});
    const GUID preset = presetGuid(tuning.preset);
    if (av1 && !hasAv1()) return fail("esta placa não codifica AV1");

    NV_ENC_PRESET_CONFIG presetConfig{};
    presetConfig.version = NV_ENC_PRESET_CONFIG_VER;
    presetConfig.presetCfg.version = NV_ENC_CONFIG_VER;
    if (const NVENCSTATUS status = fns_.nvEncGetEncodePresetConfigEx(
            encoder_, codec, preset, NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY, &presetConfig);
        status != NV_ENC_SUCCESS)
        return fail(callFailed("NvEncGetEncodePresetConfigEx", status));
    encodeConfig_ = presetConfig.presetCfg;
    encodeConfig_.version = NV_ENC_CONFIG_VER;

    const char* profileName = "Main";
    if (av1) {
        encodeConfig_.profileGUID = NV_ENC_AV1_PROFILE_MAIN_GUID;
    } else if (!chooseH264Profile(encodeConfig_.profileGUID, profileName)) {
        return fail(config.h264Profile == H264Profile::ConstrainedBaseline
                        ? "GPU sem perfil H.264 Constrained Baseline"
                        : "GPU sem perfil H.264 High");
    }

    const uint32_t bps = config.bitrateKbps * 1000;
    const uint32_t frameBits = uint32_t(oneFrameBufferBits(config.bitrateKbps, config.fps));
    encodeConfig_.gopLength = NVENC_INFINITE_GOPLENGTH;
    encodeConfig_.frameIntervalP = 1;
    NV_ENC_RC_PARAMS& rc = encodeConfig_.rcParams;
    rc.rateControlMode = NV_ENC_PARAMS_RC_CBR;
    rc.averageBitRate = rc.maxBitRate = bps;
    rc.vbvBufferSize = rc.vbvInitialDelay = frameBits;
    rc.multiPass = tuning.multipass ? NV_ENC_TWO_PASS_QUARTER_RESOLUTION : NV_ENC_MULTI_PASS_DISABLED;
    rc.enableAQ = tuning.aq ? 1 : 0;
    rc.enableLookahead = 0;
    rc.enableTemporalAQ = 0;
    rc.aqStrength = 0;
    rc.zeroReorderDelay = 1;

    const uint32_t level = h264LevelFor(config.width, config.height, config.fps);
    if (av1) {
        NV_ENC_CONFIG_AV1& a = encodeConfig_.encodeCodecConfig.av1Config;
        a.level = NV_ENC_LEVEL_AV1_AUTOSELECT;
        a.tier = NV_ENC_TIER_AV1_0;
        a.idrPeriod = NVENC_INFINITE_GOPLENGTH;
        a.outputAnnexBFormat = 0;
        a.enableTimingInfo = 0;
        a.repeatSeqHdr = 1;
        a.chromaFormatIDC = 1;
        a.inputBitDepth = a.outputBitDepth = NV_ENC_BIT_DEPTH_8;
        a.colorPrimaries = NV_ENC_VUI_COLOR_PRIMARIES_BT709;
        a.transferCharacteristics = NV_ENC_VUI_TRANSFER_CHARACTERISTIC_BT709;
        a.matrixCoefficients = NV_ENC_VUI_MATRIX_COEFFS_BT709;
        a.colorRange = 0;
    } else {
        NV_ENC_CONFIG_H264& h = encodeConfig_.encodeCodecConfig.h264Config;
        h.outputBufferingPeriodSEI = 0;
        h.outputPictureTimingSEI = 0;
        h.enableFillerDataInsertion = 0;
        h.repeatSPSPPS = 1;
        h.level = level;
        h.idrPeriod = NVENC_INFINITE_GOPLENGTH;
        h.sliceMode = 3;
        h.sliceModeData = 4;
        NV_ENC_CONFIG_H264_VUI_PARAMETERS& vui = h.h264VUIParameters;
        vui.videoSignalTypePresentFlag = 1;
        vui.videoFormat = NV_ENC_VUI_VIDEO_FORMAT_UNSPECIFIED;
        vui.videoFullRangeFlag = 0;
        vui.colourDescriptionPresentFlag = 1;
        vui.colourPrimaries = NV_ENC_VUI_COLOR_PRIMARIES_BT709;
        vui.transferCharacteristics = NV_ENC_VUI_TRANSFER_CHARACTERISTIC_BT709;
        vui.colourMatrix = NV_ENC_VUI_MATRIX_COEFFS_BT709;
        vui.bitstreamRestrictionFlag = 1;
        h.chromaFormatIDC = 1;
        if (config.h264Profile == H264Profile::ConstrainedBaseline)
            h.entropyCodingMode = NV_ENC_H264_ENTROPY_CODING_MODE_CAVLC;
    }

    initParams_ = {};
    initParams_.version = NV_ENC_INITIALIZE_PARAMS_VER;
    initParams_.encodeGUID = codec;
    initParams_.presetGUID = preset;
    initParams_.encodeWidth = initParams_.darWidth = initParams_.maxEncodeWidth = config.width;
    initParams_.encodeHeight = initParams_.darHeight = initParams_.maxEncodeHeight = config.height;
    initParams_.frameRateNum = config.fps;
    initParams_.frameRateDen = 1;
    initParams_.enableEncodeAsync = 0;
    initParams_.enablePTD = 1;
    initParams_.encodeConfig = &encodeConfig_;
    initParams_.tuningInfo = NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY;
    if (const NVENCSTATUS status = fns_.nvEncInitializeEncoder(encoder_, &initParams_); status != NV_ENC_SUCCESS)
        return fail(callFailed("NvEncInitializeEncoder", status));
    initialized_ = true;

    NV_ENC_CREATE_BITSTREAM_BUFFER buffer{};
    buffer.version = NV_ENC_CREATE_BITSTREAM_BUFFER_VER;
    if (const NVENCSTATUS status = fns_.nvEncCreateBitstreamBuffer(encoder_, &buffer); status != NV_ENC_SUCCESS)
        return fail(callFailed("NvEncCreateBitstreamBuffer", status));
    bitstream_ = buffer.bitstreamBuffer;
    output_.reserve(kOutputReserve);

    const std::string tuningText = nvencTuningText(tuning);
    if (av1)
        logFormat("NVENC: sessão AV1 {}x{}@{} {} kbps, perfil Main, nível automático, {}", config.width,
                  config.height, config.fps, config.bitrateKbps, tuningText);
    else
        logFormat("NVENC: sessão H.264 {}x{}@{} {} kbps, nível {}.{}, perfil {}, {}", config.width, config.height,
                  config.fps, config.bitrateKbps, level / 10, level % 10, profileName, tuningText);
    return true;
}

// Runs at the start of encode(), so a new rate takes effect with the picture about to be
// submitted. A taken value of 0 means nothing is waiting, and a value equal to the current rate
// costs no call to the driver.
void NvencEncoder::applyPendingBitrate() {
    const uint32_t kbps = pendingBitrate_.take();
    if (kbps == 0) return;
    NV_ENC_RC_PARAMS& rc = encodeConfig_.rcParams;
    if (kbps * 1000 == rc.averageBitRate) return;
    const NV_ENC_RC_PARAMS before = rc;
    rc.averageBitRate = rc.maxBitRate = kbps * 1000;
    rc.vbvBufferSize = rc.vbvInitialDelay = uint32_t(oneFrameBufferBits(kbps, config_.fps));
    NV_ENC_RECONFIGURE_PARAMS params{};
    params.version = NV_ENC_RECONFIGURE_PARAMS_VER;
    // The copy still points at encodeConfig_, which is how the rates just written reach the
    // runtime. With no reset and no forced IDR the stream continues without a key frame.
    params.reInitEncodeParams = initParams_;
    params.resetEncoder = 0;
    params.forceIDR = 0;
    if (const NVENCSTATUS status = fns_.nvEncReconfigureEncoder(encoder_, &params); status != NV_ENC_SUCCESS) {
        logFormat("NVENC: {}", callFailed("NvEncReconfigureEncoder", status));
        // The session still runs at the old rate; remembering it lets the same value be tried again.
        rc = before;
    }
}

NvencEncoder::Registration* NvencEncoder::registrationFor(VideoHandle texture) {
    for (size_t i = 0; i < registrationCount_; ++i)
        if (registrations_[i].texture == texture) return &registrations_[i];
    if (registrationCount_ == kMaxRegistrations) {
        logFormat("NVENC: mais texturas de entrada do que o esperado");
        return nullptr;
    }
    NV_ENC_REGISTER_RESOURCE reg{};
    reg.version = NV_ENC_REGISTER_RESOURCE_VER;
    reg.resourceType = NV_ENC_INPUT_RESOURCE_TYPE_DIRECTX;
    reg.width = initParams_.encodeWidth;
    reg.height = initParams_.encodeHeight;
    reg.pitch = 0;
    reg.subResourceIndex = 0;
    reg.resourceToRegister = texture;
    reg.bufferFormat = NV_ENC_BUFFER_FORMAT_NV12;
    reg.bufferUsage = NV_ENC_INPUT_IMAGE;
    if (const NVENCSTATUS status = noted(fns_.nvEncRegisterResource(encoder_, &reg)); status != NV_ENC_SUCCESS) {
        logFormat("NVENC: {}", callFailed("NvEncRegisterResource", status));
        return nullptr;
    }
    gpu_.retain(texture);
    registrations_[registrationCount_] = {texture, reg.registeredResource};
    return &registrations_[registrationCount_++];
}

bool NvencEncoder::encode(VideoSurface& input, int64_t timestamp, EncodedFrame& out) {
    if (!encoder_ || !initialized_) return false;
    applyPendingBitrate();
    Registration* reg = registrationFor(input.texture);
    if (!reg) return false;

    NV_ENC_MAP_INPUT_RESOURCE map{};
    map.version = NV_ENC_MAP_INPUT_RESOURCE_VER;
    map.registeredResource = reg->resource;
    if (noted(fns_.nvEncMapInputResource(encoder_, &map)) != NV_ENC_SUCCESS) return false;

    NV_ENC_PIC_PARAMS pic{};
    pic.version = NV_ENC_PIC_PARAMS_VER;
    pic.inputWidth = initParams_.encodeWidth;
    pic.inputHeight = initParams_.encodeHeight;
    pic.inputPitch = initParams_.encodeWidth;
    pic.inputBuffer = map.mappedResource;
    pic.bufferFmt = map.mappedBufferFmt;
    pic.outputBitstream = bitstream_;
    pic.pictureStruct = NV_ENC_PIC_STRUCT_FRAME;
    pic.inputTimeStamp = uint64_t(timestamp);
    const bool forceIdr = keyframes_.takeFor(timestamp);
    if (forceIdr) pic.encodePicFlags = NV_ENC_PIC_FLAG_FORCEIDR | NV_ENC_PIC_FLAG_OUTPUT_SPSPPS;

    bool filled = false;
    if (noted(fns_.nvEncEncodePicture(encoder_, &pic)) == NV_ENC_SUCCESS) {
        NV_ENC_LOCK_BITSTREAM lock{};
        lock.version = NV_ENC_LOCK_BITSTREAM_VER;
        lock.outputBitstream = bitstream_;
        if (noted(fns_.nvEncLockBitstream(encoder_, &lock)) == NV_ENC_SUCCESS) {
            const auto* bytes = static_cast<const uint8_t*>(lock.bitstreamBufferPtr);
            output_.assign(bytes, bytes + lock.bitstreamSizeInBytes);
            const bool keyframe = lock.pictureType == NV_ENC_PIC_TYPE_IDR;
            const uint32_t qp = lock.frameAvgQP;
            fns_.nvEncUnlockBitstream(encoder_, bitstream_);
            handOut(out, timestamp, keyframe);
            out.codec = config_.codec;
            out.qp = qp;
            keyframes_.noteOutput(keyframe, timestamp);
            filled = true;
        }
    }
    // A forced IDR that never came out is still owed to whoever asked for it.
    if (forceIdr && !filled) keyframes_.giveBack();
    fns_.nvEncUnmapInputResource(encoder_, map.mappedResource);
    return filled;
}

// Also cleans up after a partial start and may be called twice: each step checks what was gained,
// and the members are reset at the end.
void NvencEncoder::close() {
    if (encoder_) {
        // The end of stream flushes the encoder before its resources go, but a session that was
        // never initialized cannot take a picture call.
        if (initialized_) {
            NV_ENC_PIC_PARAMS eos{};
            eos.version = NV_ENC_PIC_PARAMS_VER;
            eos.encodePicFlags = NV_ENC_PIC_FLAG_EOS;
            fns_.nvEncEncodePicture(encoder_, &eos);
        }
        for (size_t i = 0; i < registrationCount_; ++i)
            fns_.nvEncUnregisterResource(encoder_, registrations_[i].resource);
        if (bitstream_) fns_.nvEncDestroyBitstreamBuffer(encoder_, bitstream_);
        fns_.nvEncDestroyEncoder(encoder_);
    }
    // The textures are released only after the session that used them is gone.
    for (size_t i = 0; i < registrationCount_; ++i) gpu_.release(registrations_[i].texture);
    registrationCount_ = 0;
    bitstream_ = nullptr;
    encoder_ = nullptr;
    initialized_ = false;
    forgetRequests();
    // The table is cleared before the library goes, so no pointer into unloaded code remains.
    fns_ = {};
    if (loaded_) library_->unload();
    loaded_ = false;
}

} // namespace tz
