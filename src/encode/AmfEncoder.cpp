/*
 * Encodes H.264 on AMD cards by driving the driver's AMF runtime, one picture at a time.
 * startRuntime() builds the chain of library, factory, context and component for both probe() and
 * open(), and open() then sets the encoder's properties and initialises it. encode() wraps the
 * input texture, submits it and waits for the output bearing the same timestamp. Rate changes and
 * key frame requests are held until the next encode(), which applies them before it submits. A
 * lost picture stops delivery until a key frame comes out. close() undoes everything in reverse
 * and copes with a chain built only in part.
 */
#include "encode/AmfEncoder.h"

#include "base/Log.h"
#include "base/Product.h"

#include <components/VideoEncoderVCE.h>
#include <core/Buffer.h>
#include <core/Version.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace tz {
namespace {

constexpr amf_uint64 kMinRuntime = AMF_MAKE_FULL_VERSION(1, 4, 0, 0);
constexpr amf_uint64 kInterfaceVersion = AMF_MAKE_FULL_VERSION(1, 5, 2, 0);

// A version packs four 16-bit fields with the major number on top. The lowest field is left out,
// so kMinRuntime reads "1.4.0".
std::string versionText(amf_uint64 v) {
    return fmt::format("{}.{}.{}", (v >> 48) & 0xFFFF, (v >> 32) & 0xFFFF, (v >> 16) & 0xFFFF);
}

// Property names are ASCII.
std::string narrow(const wchar_t* name) {
    std::string out;
    for (; *name; ++name) out.push_back(char(*name));
    return out;
}

int code(AMF_RESULT r) { return int(r); }

} // namespace

// `gpu` is kept by reference and close() still releases textures through it, so it must outlive
// the encoder.
AmfEncoder::AmfEncoder(std::unique_ptr<IRuntimeLibrary> library, IEncoderGpu& gpu, IClock& clock)
    : EncoderBase("AMF", clock), library_(std::move(library)), gpu_(gpu) {}

AmfEncoder::~AmfEncoder() { close(); }

// Each step needs the one before it, and the first failure returns with the earlier steps still in
// the members. close() tests each of them before use, so it can follow a failure at any point
// here.
bool AmfEncoder::startRuntime(const VideoDevice& device) {
    if (!library_->load("amfrt64.dll"))
        return fail("o driver AMD não tem o codificador de vídeo (amfrt64.dll). Instale ou atualize o driver pelo "
                    "AMD Software (Adrenalin).");
    // Set as soon as the library is in, so that close() unloads it even when a later step fails.
    loaded_ = true;
    const auto init = reinterpret_cast<AMFInit_Fn>(library_->symbol(AMF_INIT_FUNCTION_NAME));
    const auto queryVersion = reinterpret_cast<AMFQueryVersion_Fn>(library_->symbol(AMF_QUERY_VERSION_FUNCTION_NAME));
    if (!init || !queryVersion)
        return fail("o driver AMD está incompleto (amfrt64.dll). Reinstale o driver pelo AMD Software (Adrenalin).");

    amf_uint64 runtime = 0;
    if (queryVersion(&runtime) != AMF_OK || runtime < kMinRuntime)
        return fail(fmt::format("o driver AMD é antigo demais (AMF {}; o {} precisa de {} ou mais novo). Atualize o "
                                "driver pelo AMD Software (Adrenalin).",
                                versionText(runtime), kProductName, versionText(kMinRuntime)));

    // A runtime older than the interface we were built for may still serve its own version.
    if (init(kInterfaceVersion, &factory_) != AMF_OK || !factory_) {
        factory_ = nullptr;
        // The second try asks for the older of the two versions: a 1.4.2 runtime is asked for
        // 1.4.2, while a runtime newer than kInterfaceVersion is asked for kInterfaceVersion
        // again.
        if (init(std::min(runtime, kInterfaceVersion), &factory_) != AMF_OK || !factory_) {
            factory_ = nullptr;
            return fail(fmt::format("AMFInit falhou (runtime AMF {})", versionText(runtime)));
        }
    }
    if (const AMF_RESULT r = factory_->CreateContext(&context_); r != AMF_OK || !context_)
        return fail(fmt::format("CreateContext falhou ({})", code(r)));
    if (const AMF_RESULT r = context_->InitDX11(device.device, amf::AMF_DX11_0); r != AMF_OK)
        return fail(fmt::format("InitDX11 falhou ({})", code(r)));
    if (const AMF_RESULT r = factory_->CreateComponent(context_, AMFVideoEncoderVCE_AVC, &component_);
        r != AMF_OK || !component_)
        return fail(fmt::format("esta placa AMD não tem codificador H.264 (VCE/VCN), ou ele está ocupado por outro "
                                "programa (OBS, gravação do AMD Software). Resultado {}.",
                                code(r)));
    logFormat("AMF: runtime {}", versionText(runtime));
    return true;
}

// Goes as far as creating the H.264 component, because a driver that loads does not prove that the
// card can encode. Nothing is kept afterwards.
bool AmfEncoder::probe(VideoDevice& device) {
    beginProbe();
    if (!startRuntime(device)) return false;
    close();
    logFormat("AMF: codificador H.264 disponível");
    return true;
}

bool AmfEncoder::open(VideoDevice& device, const EncoderConfig& config) {
    beginOpen(config);
    if (config.codec != Codec::H264) return fail("só H.264 é suportado por enquanto");
    if (!startRuntime(device)) return false;

    std::vector<std::string> refused;
    // A refused property does not stop the session: its name is collected for the log line at the
    // end of open(). Only a refused Constrained Baseline profile and a failed Init are fatal.
    auto set = [&](const wchar_t* name, const amf::AMFVariant& value) {
        const bool ok = component_->SetProperty(name, value) == AMF_OK;
        if (!ok) refused.push_back(narrow(name));
        return ok;
    };
    auto setInt = [&](const wchar_t* name, amf_int64 v) { return set(name, amf::AMFVariant(v)); };
    auto setBool = [&](const wchar_t* name, bool v) { return set(name, amf::AMFVariant(amf_bool(v))); };

    const bool baseline = config.h264Profile == H264Profile::ConstrainedBaseline;
    setInt(AMF_VIDEO_ENCODER_USAGE, AMF_VIDEO_ENCODER_USAGE_ULTRA_LOW_LATENCY);
    if (baseline) {
        // A viewer that decodes nothing else gets this profile or no picture at all.
        if (component_->SetProperty(AMF_VIDEO_ENCODER_PROFILE,
                                    amf::AMFVariant(amf_int64(AMF_VIDEO_ENCODER_PROFILE_CONSTRAINED_BASELINE))) != AMF_OK)
            return fail("GPU sem perfil H.264 Constrained Baseline");
    } else if (component_->SetProperty(AMF_VIDEO_ENCODER_PROFILE,
                                       amf::AMFVariant(amf_int64(AMF_VIDEO_ENCODER_PROFILE_CONSTRAINED_HIGH))) != AMF_OK) {
        // Plain High is the fallback. The profile is listed as refused only if this is turned down
        // too.
        setInt(AMF_VIDEO_ENCODER_PROFILE, AMF_VIDEO_ENCODER_PROFILE_HIGH);
    }
    // The level is ten times its usual number, as the log line's division shows: 42 is printed as
    // 4.2.
    const uint32_t level = h264LevelFor(config.width, config.height, config.fps);
    setInt(AMF_VIDEO_ENCODER_PROFILE_LEVEL, level);
    setInt(AMF_VIDEO_ENCODER_QUALITY_PRESET, AMF_VIDEO_ENCODER_QUALITY_PRESET_BALANCED);
    set(AMF_VIDEO_ENCODER_FRAMESIZE, amf::AMFVariant(AMFConstructSize(amf_int32(config.width), amf_int32(config.height))));
    set(AMF_VIDEO_ENCODER_FRAMERATE, amf::AMFVariant(AMFConstructRate(config.fps, 1)));
    // Without B pictures no output has to wait for a later input, which encode() relies on when it
    // awaits each picture before taking the next.
    setInt(AMF_VIDEO_ENCODER_B_PIC_PATTERN, 0);
    setInt(AMF_VIDEO_ENCODER_IDR_PERIOD, 0);
    // CABAC is not part of Constrained Baseline.
    setInt(AMF_VIDEO_ENCODER_CABAC_ENABLE, baseline ? AMF_VIDEO_ENCODER_CALV : AMF_VIDEO_ENCODER_CABAC);
    setInt(AMF_VIDEO_ENCODER_SLICES_PER_FRAME, 4);
    setBool(AMF_VIDEO_ENCODER_LOWLATENCY_MODE, true);
    setInt(AMF_VIDEO_ENCODER_RATE_CONTROL_METHOD, AMF_VIDEO_ENCODER_RATE_CONTROL_METHOD_CBR);
    setInt(AMF_VIDEO_ENCODER_PREENCODE_ENABLE, 0);
    setBool(AMF_VIDEO_ENCODER_ENFORCE_HRD, true);
    setBool(AMF_VIDEO_ENCODER_FILLER_DATA_ENABLE, false);
    // A picture skipped by the rate control would give no output, and encode() would wait for it
    // in vain and count it as lost.
    setBool(AMF_VIDEO_ENCODER_RATE_CONTROL_SKIP_FRAME_ENABLE, false);
    setInt(AMF_VIDEO_ENCODER_INITIAL_VBV_BUFFER_FULLNESS, 64);
    setInt(AMF_VIDEO_ENCODER_INPUT_COLOR_PROFILE, AMF_VIDEO_CONVERTER_COLOR_PROFILE_709);
    setInt(AMF_VIDEO_ENCODER_OUTPUT_COLOR_PROFILE, AMF_VIDEO_CONVERTER_COLOR_PROFILE_709);
    setInt(AMF_VIDEO_ENCODER_OUTPUT_TRANSFER_CHARACTERISTIC, AMF_COLOR_TRANSFER_CHARACTERISTIC_BT709);
    setInt(AMF_VIDEO_ENCODER_OUTPUT_COLOR_PRIMARIES, AMF_COLOR_PRIMARIES_BT709);
    setBool(AMF_VIDEO_ENCODER_FULL_RANGE_COLOR, false);
    // Remembers whether the driver took the time-out, since nextOutput() must sleep between
    // queries when it did not.
    queryTimeout_ = setInt(AMF_VIDEO_ENCODER_QUERY_TIMEOUT, 50);

    // Zero matches no real rate, so applyBitrate() cannot take the new component as already set.
    kbpsInForce_ = 0;
    applyBitrate(config.bitrateKbps);

    if (const AMF_RESULT r = component_->Init(amf::AMF_SURFACE_NV12, amf_int32(config.width), amf_int32(config.height));
        r != AMF_OK)
        return fail(fmt::format("Init do codificador falhou ({}) para {}x{}@{}", code(r), config.width, config.height,
                                config.fps));
    initialized_ = true;
    output_.reserve(kOutputReserve);

    // Reads back what the component holds after Init, so the log shows the values in force and not
    // those asked for. The fallback -1 marks a value that could not be read; for the profile it is
    // logged as "High".
    auto readInt = [&](const wchar_t* name, amf_int64 otherwise) {
        amf::AMFVariant v;
        if (component_->GetProperty(name, &v) != AMF_OK || v.type != amf::AMF_VARIANT_INT64) return otherwise;
        return v.int64Value;
    };
    const amf_int64 profile = readInt(AMF_VIDEO_ENCODER_PROFILE, -1);
    const amf_int64 idrPeriod = readInt(AMF_VIDEO_ENCODER_IDR_PERIOD, -1);
    const char* profileName = profile == AMF_VIDEO_ENCODER_PROFILE_CONSTRAINED_HIGH      ? "Constrained High"
                              : profile == AMF_VIDEO_ENCODER_PROFILE_CONSTRAINED_BASELINE ? "Constrained Baseline"
                                                                                          : "High";
    std::string refusedText;
    for (const std::string& name : refused) refusedText += (refusedText.empty() ? "" : ", ") + name;
    logFormat("AMF: sessão H.264 {}x{}@{} {} kbps, nível {}.{}, perfil {}, período de IDR {}{}", config.width,
              config.height, config.fps, config.bitrateKbps, level / 10, level % 10, profileName, idrPeriod,
              refused.empty() ? std::string() : "; propriedades recusadas: " + refusedText);
    return true;
}

// Target and peak get the same value, in bits per second: 6000 kbps becomes 6000000. Zero, or the
// rate already in force, changes nothing. kbpsInForce_ moves only when all three properties are
// accepted, so a refused rate is not mistaken for the current one.
void AmfEncoder::applyBitrate(uint32_t kbps) {
    if (!component_ || kbps == 0 || kbps == kbpsInForce_) return;
    const amf_int64 bps = amf_int64(kbps) * 1000;
    const bool accepted =
        component_->SetProperty(AMF_VIDEO_ENCODER_TARGET_BITRATE, amf::AMFVariant(bps)) == AMF_OK &&
        component_->SetProperty(AMF_VIDEO_ENCODER_PEAK_BITRATE, amf::AMFVariant(bps)) == AMF_OK &&
        component_->SetProperty(AMF_VIDEO_ENCODER_VBV_BUFFER_SIZE,
                                amf::AMFVariant(amf_int64(oneFrameBufferBits(kbps, config_.fps)))) == AMF_OK;
    if (accepted)
        kbpsInForce_ = kbps;
    else
        logFormat("AMF: o codificador recusou o bitrate de {} kbps", kbps);
}

// Each input texture is wrapped once and found again by its handle. Entries stay until close(), so
// a session can use at most kMaxSurfaces different textures; one more yields null and encode()
// returns false.
amf::AMFSurface* AmfEncoder::surfaceFor(VideoHandle texture) {
    for (size_t i = 0; i < surfaceCount_; ++i)
        if (surfaces_[i].texture == texture) return surfaces_[i].surface;
    if (surfaceCount_ == kMaxSurfaces) {
        logFormat("AMF: mais texturas de entrada do que o esperado");
        return nullptr;
    }
    amf::AMFSurfacePtr surface;
    if (const AMF_RESULT r = context_->CreateSurfaceFromDX11Native(texture, &surface, nullptr); r != AMF_OK || !surface) {
        logFormat("AMF: CreateSurfaceFromDX11Native falhou ({})", code(r));
        return nullptr;
    }
    // The reference keeps the texture alive while it is listed, so its handle cannot come to mean
    // another texture.
    gpu_.retain(texture);
    surfaces_[surfaceCount_] = {texture, surface};
    return surfaces_[surfaceCount_++].surface;
}

// Returns AMF_OK whenever there is data, whatever the query's own result was. Without data, AMF_OK
// and AMF_REPEAT mean "not yet" and are retried, while another result ends the wait at once. The
// deadline is checked after the query, so at least one query is made even when it has passed.
AMF_RESULT AmfEncoder::nextOutput(amf::AMFDataPtr& data, int64_t deadline) {
    for (;;) {
        // Drops the output of an earlier call, so the test below sees only what this query
        // brought.
        data = nullptr;
        const AMF_RESULT r = component_->QueryOutput(&data);
        if (data) return AMF_OK;
        if ((r != AMF_OK && r != AMF_REPEAT) || clock_.ticksNow() >= deadline) return r;
        // With the query time-out QueryOutput has waited already; without it, no spinning.
        if (!queryTimeout_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void AmfEncoder::pictureLost() {
    awaitingKeyframe_ = true;
    keyframes_.requestNow();
}

bool AmfEncoder::encode(VideoSurface& input, int64_t timestamp, EncodedFrame& out) {
    if (!initialized_) return false;
    // Applied before the submission, so a new rate already counts for this picture.
    applyBitrate(pendingBitrate_.take());
    amf::AMFSurface* surface = surfaceFor(input.texture);
    if (!surface) return false;

    // Taken only once the surface is found, so a failure above does not use up a key frame
    // request.
    const bool forceIdr = keyframes_.takeFor(timestamp);
    // Surfaces are reused, so the type is written for each picture: without the explicit NONE, a
    // surface once forced to IDR would stay so.
    surface->SetProperty(AMF_VIDEO_ENCODER_FORCE_PICTURE_TYPE,
                         amf::AMFVariant(amf_int64(forceIdr ? AMF_VIDEO_ENCODER_PICTURE_TYPE_IDR
                                                            : AMF_VIDEO_ENCODER_PICTURE_TYPE_NONE)));
    // The parameter sets travel with each forced IDR, so a viewer can start decoding there.
    surface->SetProperty(AMF_VIDEO_ENCODER_INSERT_SPS, amf::AMFVariant(amf_bool(forceIdr)));
    surface->SetProperty(AMF_VIDEO_ENCODER_INSERT_PPS, amf::AMFVariant(amf_bool(forceIdr)));
    surface->SetPts(timestamp);
    // A forced IDR that never came out is still owed to whoever asked for it.
    auto giveBack = [&] {
        if (forceIdr) keyframes_.giveBack();
        return false;
    };

    // Outputs come in the order of the pictures, each with its picture's pts. Pictures
    // are awaited one by one, so any output but this picture's is of one whose encode
    // gave up on it, already counted lost: it goes, in order, making room.
    const int64_t limit = clock_.msToTicks(100);
    // Submission and output each get their own 100 ms, so one call can take about 200 ms when both
    // run late.
    int64_t deadline = clock_.ticksNow() + limit;
    AMF_RESULT r = component_->SubmitInput(surface);
    while (r == AMF_INPUT_FULL) {
        amf::AMFDataPtr late;
        const AMF_RESULT q = nextOutput(late, deadline);
        // An output taken out earns another submission even past the deadline. Otherwise the loop
        // ends with r still AMF_INPUT_FULL, which is handled below as a failed submission.
        if (!late && ((q != AMF_OK && q != AMF_REPEAT) || clock_.ticksNow() >= deadline)) break;
        r = component_->SubmitInput(surface);
    }
    if (r != AMF_OK && r != AMF_NEED_MORE_INPUT) {
        logFormat("AMF: SubmitInput falhou ({})", code(r));
        return giveBack();
    }

    amf::AMFDataPtr data;
    deadline = clock_.ticksNow() + limit;
    // One deadline covers the whole loop, so discarding late outputs does not lengthen the wait.
    for (;;) {
        r = nextOutput(data, deadline);
        if (!data) {
            logFormat("AMF: nenhum frame codificado ({})", code(r));
            pictureLost();
            return false;
        }
        if (data->GetPts() == timestamp) break;
    }

    amf::AMFBufferPtr buffer(data);
    if (!buffer) {
        logFormat("AMF: nenhum frame codificado ({})", code(AMF_INVALID_DATA_TYPE));
        pictureLost();
        return false;
    }
    amf::AMFVariant type;
    // The -1 equals no output type, so a picture whose type cannot be read is not taken for a key
    // frame.
    amf_int64 outputType = -1;
    if (data->GetProperty(AMF_VIDEO_ENCODER_OUTPUT_DATA_TYPE, &type) == AMF_OK && type.type == amf::AMF_VARIANT_INT64)
        outputType = type.int64Value;
    const bool keyframe = outputType == AMF_VIDEO_ENCODER_OUTPUT_DATA_TYPE_IDR;
    keyframes_.noteOutput(keyframe, timestamp);
    // If picture 10 was lost and 11 comes out predicted, 11 is dropped here and a key frame is
    // asked for again; if 12 is an IDR, it clears the flag and goes out.
    if (awaitingKeyframe_ && !keyframe) {
        // It predicts from a picture the viewers never got.
        keyframes_.requestNow();
        return false;
    }
    awaitingKeyframe_ = false;
    const auto* bytes = static_cast<const uint8_t*>(buffer->GetNative());
    // Copied into the encoder's own storage because `buffer` lets go of the AMF memory when this
    // call returns.
    output_.assign(bytes, bytes + buffer->GetSize());
    handOut(out, data->GetPts(), keyframe);
    return true;
}

// The order matters: the component stops before its surfaces go, each surface goes before the
// texture it wraps, and the library is unloaded last because releasing AMF objects runs code
// inside it. A second call finds nothing left to free.
void AmfEncoder::close() {
    if (component_) component_->Terminate();
    for (size_t i = 0; i < surfaceCount_; ++i) {
        surfaces_[i].surface = nullptr;
        gpu_.release(surfaces_[i].texture);
        surfaces_[i].texture = nullptr;
    }
    surfaceCount_ = 0;
    component_ = nullptr;
    if (context_) context_->Terminate();
    context_ = nullptr;
    factory_ = nullptr;
    initialized_ = false;
    queryTimeout_ = false;
    awaitingKeyframe_ = false;
    kbpsInForce_ = 0;
    forgetRequests();
    if (loaded_) library_->unload();
    loaded_ = false;
}

} // namespace tz
