#include "encode/linux/LavcEncoder.h"

#include "base/Log.h"
#include "encode/Encoders.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/avutil.h>
#include <libavutil/hwcontext.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <array>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <mutex>

namespace tz {

namespace {

// libavcodec's objects, each released by its own call.
struct LavcFree {
    void operator()(AVCodecContext* p) const { avcodec_free_context(&p); }
    void operator()(AVFrame* p) const { av_frame_free(&p); }
    void operator()(AVPacket* p) const { av_packet_free(&p); }
    void operator()(AVBufferRef* p) const { av_buffer_unref(&p); }
};
template <typename T>
using LavcPtr = std::unique_ptr<T, LavcFree>;

// What a candidate's options depend on besides the encoder itself.
struct SessionSettings {
    const EncoderConfig& config;
    uint32_t kbps;
    bool baseline; // H.264 Constrained Baseline asked for
};

using TuneFn = void (*)(AVCodecContext& ctx, const SessionSettings& s);

enum class HwDevice { None, Vaapi, Qsv };

} // namespace

struct LavcEncoder::Candidate {
    const char* codec = "";                // libavcodec encoder name
    const char* prefix = "";               // log prefix of its family
    HwDevice hw = HwDevice::None;          // the render-node device it runs on
    AVPixelFormat input = AV_PIX_FMT_NV12; // NV12, I420, or NV12 uploaded to VA-API surfaces
    bool retunesInPlace = false;           // takes a new bitrate between frames without reopening
    bool ignoresForcedKey = false;         // a forced key frame needs a fresh session
    bool closesOnlyAfterAFrame = false;    // teardown waits forever if no picture ever went in
    bool marksConstrainedHigh = false;     // its High stream is Constrained High once flagged so
    uint32_t bufferFrames = 1;             // its rate-control buffer, in frames of the bitrate
    TuneFn tune = nullptr;                 // its own options for our stream
    const char* openFailure = "";          // the user's sentence when it will not open; {} is libav's reason
};

namespace {

using Candidate = LavcEncoder::Candidate;

constexpr const char* kX264Preset = "superfast";
constexpr int kSvtPreset = 12;

void tuneX264(AVCodecContext& ctx, const SessionSettings& s) {
    void* priv = ctx.priv_data;
    av_opt_set(priv, "preset", kX264Preset, 0);
    av_opt_set(priv, "tune", "zerolatency", 0);
    // x264's baseline writes constraint_set1: Constrained Baseline.
    av_opt_set(priv, "profile", s.baseline ? "baseline" : "high", 0);
    av_opt_set_int(priv, "forced-idr", 1, 0);
    av_opt_set(priv, "x264-params",
               "keyint=infinite:min-keyint=1:scenecut=0:bframes=0:repeat-headers=1:"
               "sliced-threads=1:nal-hrd=none:aud=0",
               0);
    // Sliced threads (no frame of delay) cut one slice per thread: four threads
    // give the four slices.
    ctx.thread_count = 4;
}

void tuneSvtAv1(AVCodecContext& ctx, const SessionSettings& s) {
    ctx.gop_size = -1;
    ctx.rc_max_rate = 0; // constant bitrate comes from rc=2; a max rate means VBR
    // SVT-AV1 takes no buffer below 20 ms: one frame at up to 50 fps, 20 ms above.
    ctx.rc_buffer_size = int(std::max<uint64_t>(oneFrameBufferBits(s.kbps, s.config.fps), uint64_t(s.kbps) * 1000 / 50));
    ctx.rc_initial_buffer_occupancy = ctx.rc_buffer_size;
    av_opt_set_int(ctx.priv_data, "preset", kSvtPreset, 0);
    av_opt_set(ctx.priv_data, "svtav1-params", "pred-struct=1:keyint=-1:scd=0:rc=2", 0);
}

void tuneNvenc(AVCodecContext& ctx, const SessionSettings& s) {
    void* priv = ctx.priv_data;
    ctx.gop_size = INT_MAX;
    av_opt_set(priv, "preset", "p4", 0);
    av_opt_set(priv, "tune", "ull", 0);
    av_opt_set(priv, "rc", "cbr", 0);
    av_opt_set_int(priv, "zerolatency", 1, 0);
    av_opt_set_int(priv, "delay", 0, 0);
    av_opt_set_int(priv, "forced-idr", 1, 0);
    av_opt_set_int(priv, "no-scenecut", 1, 0);
    av_opt_set_int(priv, "rc-lookahead", 0, 0);
    if (s.config.codec == Codec::H264) {
        av_opt_set(priv, "profile", s.baseline ? "baseline" : "high", 0);
        av_opt_set_int(priv, "level", ctx.level, 0); // NVENC's level values are level_idc
    }
}

void tuneVaapi(AVCodecContext& ctx, const SessionSettings&) {
    ctx.gop_size = INT_MAX;
    av_opt_set(ctx.priv_data, "rc_mode", "CBR", 0);
    av_opt_set_int(ctx.priv_data, "idr_interval", 0, 0);
    av_opt_set_int(ctx.priv_data, "async_depth", 1, 0);
    av_opt_set_int(ctx.priv_data, "level", ctx.level, 0);
}

void tuneQsv(AVCodecContext& ctx, const SessionSettings& s) {
    void* priv = ctx.priv_data;
    ctx.gop_size = 65535;
    av_opt_set(priv, "preset", "veryfast", 0);
    av_opt_set_int(priv, "forced_idr", 1, 0);
    av_opt_set_int(priv, "look_ahead", 0, 0);
    av_opt_set_int(priv, "async_depth", 1, 0);
    av_opt_set_int(priv, "idr_interval", 0, 0);
    // The wrapper passes its own option to the runtime, not the context's profile;
    // FFmpeg's value for Constrained Baseline is the runtime's too (66 + set1 flag).
    if (s.baseline) av_opt_set_int(priv, "profile", FF_PROFILE_H264_CONSTRAINED_BASELINE, 0);
}

// With a buffer of one frame x264 falls into its single-frame rate control, which keeps
// every picture well under the buffer and delivers a third to two thirds of the rate
// asked on a busy picture; with two frames it delivers about 80 % and a picture still
// never exceeds two frames' worth (bench_encoder_rate).
constexpr Candidate kX264{.codec = "libx264",
                          .prefix = "x264",
                          .retunesInPlace = true,
                          .marksConstrainedHigh = true,
                          .bufferFrames = 2,
                          .tune = tuneX264,
                          .openFailure = "o codificador libx264 não abriu ({})"};
constexpr Candidate kSvtAv1{.codec = "libsvtav1",
                            .prefix = "SVT-AV1",
                            .input = AV_PIX_FMT_YUV420P,
                            .ignoresForcedKey = true,
                            .closesOnlyAfterAFrame = true,
                            .tune = tuneSvtAv1,
                            .openFailure = "o codificador libsvtav1 não abriu ({})"};
constexpr const char* kNvencFailure =
    "o codificador de vídeo da NVIDIA (NVENC) não abriu ({}). Instale ou atualize o driver proprietário da "
    "NVIDIA; se outro programa estiver gravando a tela, feche-o.";
constexpr Candidate kNvencH264{.codec = "h264_nvenc",
                               .prefix = "NVENC",
                               .retunesInPlace = true,
                               .tune = tuneNvenc,
                               .openFailure = kNvencFailure};
constexpr Candidate kNvencAv1{.codec = "av1_nvenc",
                              .prefix = "NVENC",
                              .retunesInPlace = true,
                              .tune = tuneNvenc,
                              .openFailure = kNvencFailure};
constexpr Candidate kVaapiH264{.codec = "h264_vaapi",
                               .prefix = "VAAPI",
                               .hw = HwDevice::Vaapi,
                               .input = AV_PIX_FMT_VAAPI,
                               .tune = tuneVaapi,
                               .openFailure = "o codificador de vídeo da placa (VA-API) não abriu ({}). Instale o "
                                              "driver VA-API da placa (mesa-va-drivers ou intel-media-va-driver)."};
constexpr Candidate kQsvH264{.codec = "h264_qsv",
                             .prefix = "QSV",
                             .hw = HwDevice::Qsv,
                             .tune = tuneQsv,
                             .openFailure = "o Quick Sync não abriu ({}). Instale o runtime do Quick Sync e o driver "
                                            "de vídeo Intel."};

// What each family tries, in order, per codec.
struct FamilyEncoders {
    const char* prefix;                   // its log lines before a session opens
    std::array<const Candidate*, 2> h264; // unused slots null
    const Candidate* av1;                 // null: no AV1
    bool offersAv1;                       // probes AV1 for viewers (software would not keep up)
};

const FamilyEncoders& encodersOf(LavcFamily family) {
    static constexpr FamilyEncoders kSoftware{"x264", {&kX264, nullptr}, &kSvtAv1, false};
    static constexpr FamilyEncoders kNvidia{"NVENC", {&kNvencH264, nullptr}, &kNvencAv1, true};
    static constexpr FamilyEncoders kAmd{"VAAPI", {&kVaapiH264, nullptr}, nullptr, false};
    static constexpr FamilyEncoders kIntel{"QSV", {&kQsvH264, &kVaapiH264}, nullptr, false};
    switch (family) {
    case LavcFamily::Nvidia: return kNvidia;
    case LavcFamily::Amd: return kAmd;
    case LavcFamily::Intel: return kIntel;
    case LavcFamily::Software: break;
    }
    return kSoftware;
}

std::string avError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

void libavLogCallback(void* avcl, int level, const char* fmt, va_list args) {
    if (level > AV_LOG_ERROR) return;
    thread_local int printPrefix = 1;
    char line[1024];
    av_log_format_line2(avcl, level, fmt, args, line, sizeof line, &printPrefix);
    std::string_view text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.remove_suffix(1);
    if (!text.empty()) logFormat("libav: {}", text);
}

void noFree(void*, uint8_t*) {}

// x264 writes a High-profile SPS without constraint flags. Its streams here are
// progressive (constraint_set4) and have no B slices (constraint_set5), so they are
// Constrained High, the profile the offer prefers; the flags say so. The flag byte
// follows profile_idc 100 (0x64), so no emulation-prevention byte can be involved.
void markConstrainedHigh(uint8_t* p, size_t n) {
    for (size_t i = 0; i + 5 < n; ++i) {
        if (p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1) continue;
        uint8_t* nal = p + i + 3;
        if ((nal[0] & 0x1F) == 7 && nal[1] == 100) nal[2] |= 0x0C;
        i += 2;
    }
}

constexpr const char* kNoMemory = "sem memória para o codificador";

} // namespace

struct LavcEncoder::Session {
    // One picture of the scaler's ring, referenced by libavcodec without a copy.
    struct Wrap {
        const uint8_t* y = nullptr;
        const uint8_t* uv = nullptr;
        LavcPtr<AVBufferRef> buffer;
    };

    const Candidate* candidate = nullptr;
    MemoryDevice device; // a copy: the platform's record may go before a reopen
    uint32_t kbps = 0; // the bitrate in force
    int64_t nextPts = 0;
    std::array<int64_t, 64> stamps{}; // capture timestamps by pts, for the output side
    // Freed in the reverse order of these lines: the wrappers, the context, the
    // pictures, the devices.
    LavcPtr<AVBufferRef> hwDevice;
    LavcPtr<AVBufferRef> hwFrames;
    LavcPtr<AVPacket> packet;
    LavcPtr<AVFrame> planar;  // I420 copy for encoders without NV12 input
    LavcPtr<AVFrame> hwFrame; // upload target for encoders that need GPU frames
    LavcPtr<AVFrame> frame;   // the picture handed to the encoder
    LavcPtr<AVCodecContext> ctx;
    std::array<Wrap, 4> wraps{};
    size_t wrapCount = 0;
    size_t wrapNext = 0;

    AVBufferRef* wrap(const MemoryNv12& input, uint32_t height);
    bool fill(const MemoryNv12& input, uint32_t width, uint32_t height);
};

void installLibavLogging() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_callback(libavLogCallback); });
}

LavcEncoder::LavcEncoder(LavcFamily family, IClock& clock)
    : EncoderBase(encodersOf(family).prefix, clock), family_(family) {
    installLibavLogging();
}

LavcEncoder::~LavcEncoder() {
    close();
}

std::string LavcEncoder::activeCodec() const {
    return session_ ? session_->candidate->codec : "";
}

uint32_t LavcEncoder::bitrateInForce() const {
    return session_ ? session_->kbps : 0;
}

void LavcEncoder::closeSession() {
    if (!session_) return;
    Session& s = *session_;
    // End the stream and drain it before freeing: libsvtav1 (1.4 with this FFmpeg)
    // otherwise waits forever in its teardown for the pictures still inside it, and
    // it never finishes a stream that no picture went into, so it gets a black one.
    if (s.ctx && avcodec_is_open(s.ctx.get()) && s.packet) {
        AVFrame* planar = s.planar.get();
        if (s.nextPts == 0 && s.candidate->closesOnlyAfterAFrame && planar && av_frame_make_writable(planar) >= 0) {
            std::memset(planar->data[0], 16, size_t(planar->linesize[0]) * planar->height);
            std::memset(planar->data[1], 128, size_t(planar->linesize[1]) * (planar->height / 2));
            std::memset(planar->data[2], 128, size_t(planar->linesize[2]) * (planar->height / 2));
            planar->pts = 0;
            planar->pict_type = AV_PICTURE_TYPE_NONE;
            avcodec_send_frame(s.ctx.get(), planar);
        }
        if (avcodec_send_frame(s.ctx.get(), nullptr) >= 0)
            while (avcodec_receive_packet(s.ctx.get(), s.packet.get()) >= 0) av_packet_unref(s.packet.get());
    }
    session_.reset();
}

void LavcEncoder::close() {
    closeSession();
    forgetRequests();
    output_.clear();
}

bool LavcEncoder::openCandidate(const Candidate& c, const MemoryDevice& device, const EncoderConfig& config,
                                uint32_t kbps, std::string& error) {
    const AVCodec* codec = avcodec_find_encoder_by_name(c.codec);
    if (!codec) {
        error = std::string("esta instalação do FFmpeg não tem o codificador ") + c.codec;
        return false;
    }
    auto s = std::make_unique<Session>();
    int rc = 0;
    if (c.hw != HwDevice::None) {
        if (device.renderNode.empty()) {
            error = std::string("a placa não tem render node (/dev/dri/renderD*) para o ") + c.codec;
            return false;
        }
        AVBufferRef* vaapi = nullptr;
        rc = av_hwdevice_ctx_create(&vaapi, AV_HWDEVICE_TYPE_VAAPI, device.renderNode.c_str(), nullptr, 0);
        s->hwDevice.reset(vaapi);
        if (rc < 0) {
            error = "não foi possível abrir o dispositivo de vídeo " + device.renderNode + " (" + avError(rc) + ")";
            return false;
        }
        if (c.hw == HwDevice::Qsv) {
            AVBufferRef* qsv = nullptr;
            rc = av_hwdevice_ctx_create_derived(&qsv, AV_HWDEVICE_TYPE_QSV, s->hwDevice.get(), 0);
            if (rc < 0) {
                error = "o Quick Sync não está disponível em " + device.renderNode + " (" + avError(rc) + ")";
                return false;
            }
            s->hwDevice.reset(qsv);
        }
    }

    s->ctx.reset(avcodec_alloc_context3(codec));
    s->frame.reset(av_frame_alloc());
    s->packet.reset(av_packet_alloc());
    if (!s->ctx || !s->frame || !s->packet) {
        error = kNoMemory;
        return false;
    }
    AVCodecContext& ctx = *s->ctx;
    const int fps = int(config.fps);
    const int64_t bps = int64_t(kbps) * 1000;
    ctx.width = int(config.width);
    ctx.height = int(config.height);
    ctx.time_base = AVRational{1, fps};
    ctx.framerate = AVRational{fps, 1};
    ctx.sample_aspect_ratio = AVRational{1, 1};
    ctx.pix_fmt = c.input;
    ctx.max_b_frames = 0;
    ctx.bit_rate = bps;
    ctx.rc_max_rate = bps;
    ctx.rc_buffer_size = int(oneFrameBufferBits(kbps, config.fps) * c.bufferFrames);
    ctx.rc_initial_buffer_occupancy = ctx.rc_buffer_size;
    ctx.color_primaries = AVCOL_PRI_BT709;
    ctx.color_trc = AVCOL_TRC_BT709;
    ctx.colorspace = AVCOL_SPC_BT709;
    ctx.color_range = AVCOL_RANGE_MPEG;
    ctx.flags &= ~AV_CODEC_FLAG_GLOBAL_HEADER; // parameter sets in band, before every IDR
    ctx.thread_count = 0;
    const bool h264 = config.codec == Codec::H264;
    const bool baseline = h264 && config.h264Profile == H264Profile::ConstrainedBaseline;
    if (h264) {
        ctx.slices = 4;
        ctx.level = int(h264LevelFor(config.width, config.height, config.fps));
        ctx.profile = baseline ? FF_PROFILE_H264_CONSTRAINED_BASELINE : FF_PROFILE_H264_HIGH;
    }
    c.tune(ctx, SessionSettings{config, kbps, baseline});

    if (s->hwDevice) ctx.hw_device_ctx = av_buffer_ref(s->hwDevice.get());
    if (c.input == AV_PIX_FMT_VAAPI) {
        s->hwFrames.reset(av_hwframe_ctx_alloc(s->hwDevice.get()));
        s->hwFrame.reset(av_frame_alloc());
        if (!s->hwFrames || !s->hwFrame) {
            error = kNoMemory;
            return false;
        }
        auto* fc = reinterpret_cast<AVHWFramesContext*>(s->hwFrames->data);
        fc->format = AV_PIX_FMT_VAAPI;
        fc->sw_format = AV_PIX_FMT_NV12;
        fc->width = ctx.width;
        fc->height = ctx.height;
        fc->initial_pool_size = 4;
        rc = av_hwframe_ctx_init(s->hwFrames.get());
        if (rc < 0) {
            error = "a placa não aceitou imagens NV12 " + std::to_string(config.width) + "x" +
                    std::to_string(config.height) + " (" + avError(rc) + ")";
            return false;
        }
        ctx.hw_frames_ctx = av_buffer_ref(s->hwFrames.get());
    }
    if (c.input == AV_PIX_FMT_YUV420P) {
        s->planar.reset(av_frame_alloc());
        if (!s->planar) {
            error = kNoMemory;
            return false;
        }
        s->planar->format = AV_PIX_FMT_YUV420P;
        s->planar->width = ctx.width;
        s->planar->height = ctx.height;
        if (av_frame_get_buffer(s->planar.get(), 0) < 0) {
            error = kNoMemory;
            return false;
        }
    }

    rc = avcodec_open2(&ctx, codec, nullptr);
    if (rc < 0) {
        error = fmt::format(fmt::runtime(c.openFailure), avError(rc));
        return false;
    }
    s->candidate = &c;
    s->device = device;
    s->kbps = kbps;
    session_ = std::move(s);
    if (output_.capacity() < kOutputReserve) output_.reserve(kOutputReserve);
    return true;
}

bool LavcEncoder::reopenSession(const Candidate& c, MemoryDevice device, uint32_t kbps, std::string& error) {
    closeSession();
    return openCandidate(c, device, config_, kbps, error);
}

namespace {

// A device without a record is one with nothing to name: the software encoders need none.
const MemoryDevice& recordOf(const VideoDevice& device) {
    static const MemoryDevice kNone;
    const MemoryDevice* record = memoryDeviceOf(device);
    return record ? *record : kNone;
}

} // namespace

bool LavcEncoder::open(VideoDevice& device, const EncoderConfig& config) {
    beginOpen(config);
    if (config.width == 0 || config.height == 0 || config.width % 2 || config.height % 2 || config.fps == 0 ||
        config.fps > 1000 || config.bitrateKbps == 0)
        return fail(fmt::format("configuração de vídeo inválida ({}x{}@{}, {} kbps)", config.width, config.height,
                                config.fps, config.bitrateKbps));
    const FamilyEncoders& family = encodersOf(family_);
    std::array<const Candidate*, 2> candidates = family.h264;
    if (config.codec == Codec::AV1) candidates = {family.av1, nullptr};
    if (!candidates[0]) return fail("só H.264 é suportado por enquanto");

    std::string firstError;
    for (const Candidate* c : candidates) {
        if (!c) break;
        std::string error;
        if (openCandidate(*c, recordOf(device), config, config.bitrateKbps, error)) {
            if (config.codec == Codec::H264) {
                const uint32_t level = h264LevelFor(config.width, config.height, config.fps);
                const char* profile = config.h264Profile == H264Profile::ConstrainedBaseline ? "Constrained Baseline"
                                      : c->marksConstrainedHigh                                ? "Constrained High"
                                                                                               : "High";
                logFormat("{}: sessão H.264 {}x{}@{} {} kbps, nível {}.{}, perfil {}, {}", c->prefix, config.width,
                          config.height, config.fps, config.bitrateKbps, level / 10, level % 10, profile, c->codec);
            } else {
                logFormat("{}: sessão AV1 {}x{}@{} {} kbps, perfil Main, nível automático, {}", c->prefix,
                          config.width, config.height, config.fps, config.bitrateKbps, c->codec);
            }
            return true;
        }
        logFormat("{}: {}", c->prefix, error);
        if (firstError.empty()) firstError = std::move(error);
    }
    lastError_ = std::move(firstError);
    close();
    return false;
}

bool LavcEncoder::probe(VideoDevice& device) {
    beginProbe();
    av1Capable_ = false;
    // A small test session of the family's H.264 encoder.
    const EncoderConfig test{Codec::H264, 640, 360, 30, 1000};
    if (!open(device, test)) {
        close();
        return false;
    }
    const std::string name = activeCodec();
    close();
    const FamilyEncoders& family = encodersOf(family_);
    if (family.offersAv1 && family.av1) {
        std::string ignored;
        av1Capable_ =
            openCandidate(*family.av1, recordOf(device), EncoderConfig{Codec::AV1, 640, 360, 30, 1000}, 1000, ignored);
        closeSession();
    }
    logFormat("{}: sessão de teste aberta ({}){}", logPrefix_, name, av1Capable_ ? "; a placa codifica AV1" : "");
    close();
    return true;
}

void LavcEncoder::applyPendingBitrate() {
    const uint32_t kbps = pendingBitrate_.take();
    Session& s = *session_;
    if (kbps == 0 || kbps == s.kbps) return;
    const uint32_t old = s.kbps;
    const Candidate& c = *s.candidate;
    if (c.retunesInPlace) {
        // libx264 and NVENC pick a changed rate up between frames (encoder reconfig).
        const int64_t bps = int64_t(kbps) * 1000;
        s.ctx->bit_rate = bps;
        s.ctx->rc_max_rate = bps;
        s.ctx->rc_buffer_size = int(oneFrameBufferBits(kbps, config_.fps) * c.bufferFrames);
        s.kbps = kbps;
        logFormat("{}: bitrate {} -> {} kbps", c.prefix, old, kbps);
        return;
    }
    // The others only take a rate at open: reopen (the new session starts with an IDR).
    const MemoryDevice device = s.device;
    std::string error;
    if (reopenSession(c, device, kbps, error)) {
        logFormat("{}: bitrate {} -> {} kbps (sessão reaberta)", c.prefix, old, kbps);
        return;
    }
    logFormat("{}: o codificador recusou o bitrate de {} kbps ({})", c.prefix, kbps, error);
    if (!openCandidate(c, device, config_, old, error)) logFormat("{}: {}", c.prefix, error);
}

AVBufferRef* LavcEncoder::Session::wrap(const MemoryNv12& input, uint32_t height) {
    for (size_t i = 0; i < wrapCount; ++i)
        if (wraps[i].y == input.y && wraps[i].uv == input.uv) return wraps[i].buffer.get();
    // The scaler owns the memory; the reference only keeps libavcodec from copying it.
    // A picture not seen before replaces the oldest wrapper (an encoder still holding
    // that one keeps it alive until it lets go; freeing it frees nothing of ours).
    const size_t size = size_t(input.yStride) * height + size_t(input.uvStride) * height / 2;
    LavcPtr<AVBufferRef> buffer(av_buffer_create(input.y, size, noFree, nullptr, 0));
    if (!buffer) return nullptr;
    Wrap& slot = wrapCount < wraps.size() ? wraps[wrapCount++] : wraps[wrapNext++ % wraps.size()];
    slot = Wrap{input.y, input.uv, std::move(buffer)};
    return slot.buffer.get();
}

bool LavcEncoder::Session::fill(const MemoryNv12& input, uint32_t width, uint32_t height) {
    av_frame_unref(frame.get());
    frame->format = AV_PIX_FMT_NV12;
    frame->width = int(width);
    frame->height = int(height);
    frame->data[0] = input.y;
    frame->data[1] = input.uv;
    frame->linesize[0] = input.yStride;
    frame->linesize[1] = input.uvStride;
    if (planar) {
        // I420 for encoders without NV12 input: copy Y, split the interleaved chroma.
        if (av_frame_make_writable(planar.get()) < 0) return false;
        for (uint32_t y = 0; y < height; ++y)
            std::memcpy(planar->data[0] + size_t(y) * planar->linesize[0], input.y + size_t(y) * input.yStride,
                        width);
        for (uint32_t y = 0; y < height / 2; ++y) {
            const uint8_t* uv = input.uv + size_t(y) * input.uvStride;
            uint8_t* u = planar->data[1] + size_t(y) * planar->linesize[1];
            uint8_t* v = planar->data[2] + size_t(y) * planar->linesize[2];
            for (uint32_t x = 0; x < width / 2; ++x) {
                u[x] = uv[2 * x];
                v[x] = uv[2 * x + 1];
            }
        }
        return true;
    }
    if (hwFrame) return true; // uploaded from frame, which needs no reference
    AVBufferRef* buffer = wrap(input, height);
    if (!buffer) return false;
    frame->buf[0] = av_buffer_ref(buffer);
    return frame->buf[0] != nullptr;
}

bool LavcEncoder::encode(VideoSurface& input, int64_t timestamp, EncodedFrame& out) {
    if (!session_) return false;
    applyPendingBitrate();
    if (!session_) return false; // a failed reopen left no session
    const MemoryNv12* memory = memoryNv12Of(input);
    if (input.width != config_.width || input.height != config_.height || !memory || !memory->y || !memory->uv) {
        logFormat("{}: imagem de entrada {}x{} numa sessão {}x{}", session_->candidate->prefix, input.width,
                  input.height, config_.width, config_.height);
        return false;
    }
    const bool forceKey = keyframes_.takeFor(timestamp);
    if (forceKey && session_->candidate->ignoresForcedKey) {
        // libsvtav1 (in this FFmpeg) ignores a forced picture type; a new session starts
        // with a key frame. Pictures still inside the old one are dropped: whoever asked
        // for the key frame is waiting for it, not for them.
        const Candidate& c = *session_->candidate;
        std::string error;
        if (!reopenSession(c, session_->device, session_->kbps, error)) {
            logFormat("{}: {}", c.prefix, error);
            return false;
        }
        // Its packet comes out a few pictures later; the spacing counts from now so
        // that requests meanwhile do not restart the session again.
        keyframes_.noteOutput(true, timestamp);
    }
    Session& s = *session_;
    const char* prefix = s.candidate->prefix;
    if (!s.fill(*memory, input.width, input.height)) {
        if (forceKey) keyframes_.giveBack();
        return false;
    }

    AVFrame* picture = s.planar ? s.planar.get() : s.frame.get();
    if (s.hwFrame) {
        av_frame_unref(s.hwFrame.get());
        int rc = av_hwframe_get_buffer(s.hwFrames.get(), s.hwFrame.get(), 0);
        if (rc >= 0) rc = av_hwframe_transfer_data(s.hwFrame.get(), s.frame.get(), 0);
        if (rc < 0) {
            if (forceKey) keyframes_.giveBack();
            logFormat("{}: falha ao enviar a imagem para a placa ({})", prefix, avError(rc));
            return false;
        }
        picture = s.hwFrame.get();
    }
    picture->pts = s.nextPts;
    picture->pict_type = forceKey ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    picture->key_frame = forceKey ? 1 : 0;
    s.stamps[size_t(s.nextPts) % s.stamps.size()] = timestamp;
    ++s.nextPts;

    int rc = avcodec_send_frame(s.ctx.get(), picture);
    if (picture == s.frame.get() || picture == s.hwFrame.get()) av_frame_unref(picture);
    if (rc < 0) {
        if (forceKey) keyframes_.giveBack(); // the picture never went in: ask again
        logFormat("{}: falha ao codificar a imagem ({})", prefix, avError(rc));
        return false;
    }
    output_.clear();
    bool got = false, keyframe = false;
    uint32_t qp = 0;
    // Everything the encoder has ready. x264 and the GPU encoders give this picture's
    // packet at once; libsvtav1 gives its packets a few pictures later.
    int64_t firstStamp = timestamp;
    AVPacket* packet = s.packet.get();
    while ((rc = avcodec_receive_packet(s.ctx.get(), packet)) == 0) {
        const bool key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
        const int64_t when = packet->pts >= 0 ? s.stamps[size_t(packet->pts) % s.stamps.size()] : timestamp;
        keyframes_.noteOutput(key, when);
        if (!got) {
            keyframe = key;
            firstStamp = when;
        }
        got = true;
        size_t sideSize = 0;
        const uint8_t* stats = av_packet_get_side_data(packet, AV_PKT_DATA_QUALITY_STATS, &sideSize);
        if (stats && sideSize >= 4) qp = uint32_t(AV_RL32(stats)) / FF_QP2LAMBDA;
        output_.insert(output_.end(), packet->data, packet->data + packet->size);
        av_packet_unref(packet);
    }
    if (rc != AVERROR(EAGAIN) && rc != AVERROR_EOF) {
        logFormat("{}: falha ao receber o bitstream ({})", prefix, avError(rc));
        return false;
    }
    if (!got) return false; // held by the encoder for later: no output, no message
    if (keyframe && s.candidate->marksConstrainedHigh) markConstrainedHigh(output_.data(), output_.size());
    handOut(out, firstStamp, keyframe);
    out.codec = config_.codec;
    out.qp = qp;
    return true;
}

std::unique_ptr<IEncoder> createSoftwareEncoder(IClock& clock) {
    return std::make_unique<LavcEncoder>(LavcFamily::Software, clock);
}

std::unique_ptr<IEncoder> createEncoder(GpuVendor vendor, IClock& clock) {
    switch (vendor) {
    case GpuVendor::Nvidia: return std::make_unique<LavcEncoder>(LavcFamily::Nvidia, clock);
    case GpuVendor::Amd: return std::make_unique<LavcEncoder>(LavcFamily::Amd, clock);
    case GpuVendor::Intel: return std::make_unique<LavcEncoder>(LavcFamily::Intel, clock);
    }
    return nullptr;
}

} // namespace tz
