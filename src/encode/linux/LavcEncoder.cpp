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
#include <climits>
#include <cstdarg>
#include <cstring>
#include <mutex>

namespace tz {

enum class HwKind { None, Vaapi, Qsv };

struct LavcEncoder::Candidate {
    const char* codec;     // libavcodec encoder name
    const char* prefix;    // log prefix of its family
    HwKind hw;
    bool retunesInPlace;   // takes a new bitrate between frames without reopening
    bool needsPlanar;      // takes I420 only, not NV12
    bool ignoresForcedKey; // a forced key frame needs a fresh session
    bool closesOnlyAfterAFrame; // teardown waits forever if no picture ever went in
};

namespace {

using Candidate = LavcEncoder::Candidate;

constexpr Candidate kX264{"libx264", "x264", HwKind::None, true, false, false, false};
constexpr Candidate kSvtAv1{"libsvtav1", "SVT-AV1", HwKind::None, false, true, true, true};
constexpr Candidate kNvencH264{"h264_nvenc", "NVENC", HwKind::None, true, false, false, false};
constexpr Candidate kNvencAv1{"av1_nvenc", "NVENC", HwKind::None, true, false, false, false};
constexpr Candidate kVaapiH264{"h264_vaapi", "VAAPI", HwKind::Vaapi, false, false, false, false};
constexpr Candidate kQsvH264{"h264_qsv", "QSV", HwKind::Qsv, false, false, false, false};

constexpr size_t kOutputReserve = 512 * 1024;
constexpr const char* kX264Preset = "superfast";
constexpr int kSvtPreset = 12;

std::vector<const Candidate*> candidatesFor(LavcFamily family, Codec codec) {
    switch (family) {
    case LavcFamily::Software:
        return {codec == Codec::AV1 ? &kSvtAv1 : &kX264};
    case LavcFamily::Nvidia:
        return {codec == Codec::AV1 ? &kNvencAv1 : &kNvencH264};
    case LavcFamily::Amd:
        if (codec == Codec::AV1) return {};
        return {&kVaapiH264};
    case LavcFamily::Intel:
        if (codec == Codec::AV1) return {};
        return {&kQsvH264, &kVaapiH264};
    }
    return {};
}

std::string avError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// The user-facing sentence for an encoder that exists but would not open.
std::string openFailureText(const Candidate& c, int code) {
    const std::string why = avError(code);
    if (std::strcmp(c.prefix, "NVENC") == 0)
        return "o codificador de vídeo da NVIDIA (NVENC) não abriu (" + why +
               "). Instale ou atualize o driver proprietário da NVIDIA; se outro programa "
               "estiver gravando a tela, feche-o.";
    if (std::strcmp(c.prefix, "VAAPI") == 0)
        return "o codificador de vídeo da placa (VA-API) não abriu (" + why +
               "). Instale o driver VA-API da placa (mesa-va-drivers ou intel-media-va-driver).";
    if (std::strcmp(c.prefix, "QSV") == 0)
        return "o Quick Sync não abriu (" + why +
               "). Instale o runtime do Quick Sync e o driver de vídeo Intel.";
    return std::string("o codificador ") + c.codec + " não abriu (" + why + ")";
}

const char* familyPrefix(LavcFamily family) {
    switch (family) {
    case LavcFamily::Software: return "x264";
    case LavcFamily::Nvidia: return "NVENC";
    case LavcFamily::Amd: return "VAAPI";
    case LavcFamily::Intel: return "QSV";
    }
    return "?";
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

} // namespace

void installLibavLogging() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_callback(libavLogCallback); });
}

LavcEncoder::LavcEncoder(LavcFamily family, IClock& clock)
    : family_(family), clock_(clock), keyframes_(clock.ticksPerSecond()) {
    installLibavLogging();
}

LavcEncoder::~LavcEncoder() {
    close();
}

const char* LavcEncoder::prefix() const {
    return active_ ? active_->prefix : familyPrefix(family_);
}

std::string LavcEncoder::activeCodec() const {
    return active_ ? active_->codec : "";
}

void LavcEncoder::fail(const char* logPrefix, std::string text) {
    logFormat("{}: {}", logPrefix, text);
    lastError_ = std::move(text);
}

void LavcEncoder::requestKeyframe() {
    keyframes_.request();
}

void LavcEncoder::requestKeyframeNow() {
    keyframes_.requestNow();
}

bool LavcEncoder::setBitrate(uint32_t kbps) {
    return pendingBitrate_.post(kbps);
}

void LavcEncoder::closeSession() {
    // End the stream and drain it before freeing: libsvtav1 (1.4 with this FFmpeg)
    // otherwise waits forever in its teardown for the pictures still inside it, and
    // it never finishes a stream that no picture went into, so it gets a black one.
    if (ctx_ && avcodec_is_open(ctx_) && packet_) {
        if (nextPts_ == 0 && active_ && active_->closesOnlyAfterAFrame && planar_ &&
            av_frame_make_writable(planar_) >= 0) {
            std::memset(planar_->data[0], 16, size_t(planar_->linesize[0]) * planar_->height);
            std::memset(planar_->data[1], 128, size_t(planar_->linesize[1]) * (planar_->height / 2));
            std::memset(planar_->data[2], 128, size_t(planar_->linesize[2]) * (planar_->height / 2));
            planar_->pts = 0;
            planar_->pict_type = AV_PICTURE_TYPE_NONE;
            avcodec_send_frame(ctx_, planar_);
        }
        if (avcodec_send_frame(ctx_, nullptr) >= 0)
            while (avcodec_receive_packet(ctx_, packet_) >= 0) av_packet_unref(packet_);
    }
    for (size_t i = 0; i < wrapCount_; ++i) av_buffer_unref(&wraps_[i].buffer);
    wraps_ = {};
    wrapCount_ = 0;
    wrapNext_ = 0;
    avcodec_free_context(&ctx_);
    av_frame_free(&frame_);
    av_frame_free(&hwFrame_);
    av_frame_free(&planar_);
    av_packet_free(&packet_);
    av_buffer_unref(&hwFrames_);
    av_buffer_unref(&hwDevice_);
    active_ = nullptr;
    kbpsInForce_ = 0;
    nextPts_ = 0;
}

void LavcEncoder::close() {
    closeSession();
    keyframes_.clear();
    pendingBitrate_.clear();
    output_.clear();
}

bool LavcEncoder::openCandidate(const Candidate& c, const VideoDevice& device,
                                const EncoderConfig& config, uint32_t kbps, std::string& error) {
    const AVCodec* codec = avcodec_find_encoder_by_name(c.codec);
    if (!codec) {
        error = std::string("esta instalação do FFmpeg não tem o codificador ") + c.codec;
        return false;
    }
    int rc = 0;
    if (c.hw != HwKind::None) {
        if (device.renderNode.empty()) {
            error = std::string("a placa não tem render node (/dev/dri/renderD*) para o ") + c.codec;
            return false;
        }
        rc = av_hwdevice_ctx_create(&hwDevice_, AV_HWDEVICE_TYPE_VAAPI, device.renderNode.c_str(),
                                    nullptr, 0);
        if (rc < 0) {
            error = "não foi possível abrir o dispositivo de vídeo " + device.renderNode + " (" +
                    avError(rc) + ")";
            return false;
        }
        if (c.hw == HwKind::Qsv) {
            AVBufferRef* qsv = nullptr;
            rc = av_hwdevice_ctx_create_derived(&qsv, AV_HWDEVICE_TYPE_QSV, hwDevice_, 0);
            if (rc < 0) {
                error = "o Quick Sync não está disponível em " + device.renderNode + " (" +
                        avError(rc) + ")";
                return false;
            }
            av_buffer_unref(&hwDevice_);
            hwDevice_ = qsv;
        }
    }

    ctx_ = avcodec_alloc_context3(codec);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (!ctx_ || !frame_ || !packet_) {
        error = "sem memória para o codificador";
        return false;
    }
    const int fps = int(config.fps);
    const int64_t bps = int64_t(kbps) * 1000;
    ctx_->width = int(config.width);
    ctx_->height = int(config.height);
    ctx_->time_base = AVRational{1, fps};
    ctx_->framerate = AVRational{fps, 1};
    ctx_->sample_aspect_ratio = AVRational{1, 1};
    ctx_->pix_fmt = c.hw == HwKind::Vaapi ? AV_PIX_FMT_VAAPI
                    : c.needsPlanar      ? AV_PIX_FMT_YUV420P
                                         : AV_PIX_FMT_NV12;
    ctx_->max_b_frames = 0;
    ctx_->bit_rate = bps;
    ctx_->rc_max_rate = bps;
    ctx_->rc_buffer_size = int(oneFrameBufferBits(kbps, config.fps));
    ctx_->rc_initial_buffer_occupancy = ctx_->rc_buffer_size;
    ctx_->color_primaries = AVCOL_PRI_BT709;
    ctx_->color_trc = AVCOL_TRC_BT709;
    ctx_->colorspace = AVCOL_SPC_BT709;
    ctx_->color_range = AVCOL_RANGE_MPEG;
    ctx_->flags &= ~AV_CODEC_FLAG_GLOBAL_HEADER; // parameter sets in band, before every IDR
    ctx_->thread_count = 0;
    const bool h264 = config.codec == Codec::H264;
    const bool baseline = h264 && config.h264Profile == H264Profile::ConstrainedBaseline;
    if (h264) {
        ctx_->slices = 4;
        ctx_->level = int(h264LevelFor(config.width, config.height, config.fps));
        ctx_->profile = baseline ? FF_PROFILE_H264_CONSTRAINED_BASELINE : FF_PROFILE_H264_HIGH;
    }
    void* priv = ctx_->priv_data;
    if (std::strcmp(c.codec, "libx264") == 0) {
        av_opt_set(priv, "preset", kX264Preset, 0);
        av_opt_set(priv, "tune", "zerolatency", 0);
        // x264's baseline writes constraint_set1: Constrained Baseline.
        av_opt_set(priv, "profile", baseline ? "baseline" : "high", 0);
        av_opt_set_int(priv, "forced-idr", 1, 0);
        av_opt_set(priv, "x264-params",
                   "keyint=infinite:min-keyint=1:scenecut=0:bframes=0:repeat-headers=1:"
                   "sliced-threads=1:nal-hrd=none:aud=0",
                   0);
        // Sliced threads (no frame of delay) cut one slice per thread: four threads
        // give the four slices.
        ctx_->thread_count = 4;
    } else if (c.hw == HwKind::None && std::strcmp(c.prefix, "NVENC") == 0) {
        ctx_->gop_size = INT_MAX;
        av_opt_set(priv, "preset", "p4", 0);
        av_opt_set(priv, "tune", "ull", 0);
        av_opt_set(priv, "rc", "cbr", 0);
        av_opt_set_int(priv, "zerolatency", 1, 0);
        av_opt_set_int(priv, "delay", 0, 0);
        av_opt_set_int(priv, "forced-idr", 1, 0);
        av_opt_set_int(priv, "no-scenecut", 1, 0);
        av_opt_set_int(priv, "rc-lookahead", 0, 0);
        if (h264) {
            av_opt_set(priv, "profile", baseline ? "baseline" : "high", 0);
            av_opt_set_int(priv, "level", ctx_->level, 0); // NVENC's level values are level_idc
        }
    } else if (c.hw == HwKind::Vaapi) {
        ctx_->gop_size = INT_MAX;
        av_opt_set(priv, "rc_mode", "CBR", 0);
        av_opt_set_int(priv, "idr_interval", 0, 0);
        av_opt_set_int(priv, "async_depth", 1, 0);
        av_opt_set_int(priv, "level", ctx_->level, 0);
    } else if (c.hw == HwKind::Qsv) {
        ctx_->gop_size = 65535;
        av_opt_set(priv, "preset", "veryfast", 0);
        av_opt_set_int(priv, "forced_idr", 1, 0);
        av_opt_set_int(priv, "look_ahead", 0, 0);
        av_opt_set_int(priv, "async_depth", 1, 0);
        av_opt_set_int(priv, "idr_interval", 0, 0);
        // The wrapper passes its own option to the runtime, not the context's profile;
        // FFmpeg's value for Constrained Baseline is the runtime's too (66 + set1 flag).
        if (baseline) av_opt_set_int(priv, "profile", FF_PROFILE_H264_CONSTRAINED_BASELINE, 0);
    } else if (std::strcmp(c.codec, "libsvtav1") == 0) {
        ctx_->gop_size = -1;
        ctx_->rc_max_rate = 0; // constant bitrate comes from rc=2; a max rate means VBR
        // SVT-AV1 takes no buffer below 20 ms: one frame at up to 50 fps, 20 ms above.
        ctx_->rc_buffer_size = int(std::max<uint64_t>(oneFrameBufferBits(kbps, config.fps),
                                                      uint64_t(kbps) * 1000 / 50));
        ctx_->rc_initial_buffer_occupancy = ctx_->rc_buffer_size;
        av_opt_set_int(priv, "preset", kSvtPreset, 0);
        av_opt_set(priv, "svtav1-params", "pred-struct=1:keyint=-1:scd=0:rc=2", 0);
    }

    if (hwDevice_) ctx_->hw_device_ctx = av_buffer_ref(hwDevice_);
    if (c.hw == HwKind::Vaapi) {
        hwFrames_ = av_hwframe_ctx_alloc(hwDevice_);
        hwFrame_ = av_frame_alloc();
        if (!hwFrames_ || !hwFrame_) {
            error = "sem memória para o codificador";
            return false;
        }
        auto* fc = reinterpret_cast<AVHWFramesContext*>(hwFrames_->data);
        fc->format = AV_PIX_FMT_VAAPI;
        fc->sw_format = AV_PIX_FMT_NV12;
        fc->width = ctx_->width;
        fc->height = ctx_->height;
        fc->initial_pool_size = 4;
        rc = av_hwframe_ctx_init(hwFrames_);
        if (rc < 0) {
            error = "a placa não aceitou imagens NV12 " + std::to_string(config.width) + "x" +
                    std::to_string(config.height) + " (" + avError(rc) + ")";
            return false;
        }
        ctx_->hw_frames_ctx = av_buffer_ref(hwFrames_);
    }
    if (c.needsPlanar) {
        planar_ = av_frame_alloc();
        if (!planar_) {
            error = "sem memória para o codificador";
            return false;
        }
        planar_->format = AV_PIX_FMT_YUV420P;
        planar_->width = ctx_->width;
        planar_->height = ctx_->height;
        rc = av_frame_get_buffer(planar_, 0);
        if (rc < 0) {
            error = "sem memória para o codificador";
            return false;
        }
    }

    rc = avcodec_open2(ctx_, codec, nullptr);
    if (rc < 0) {
        error = openFailureText(c, rc);
        return false;
    }
    active_ = &c;
    device_ = device;
    kbpsInForce_ = kbps;
    nextPts_ = 0;
    if (output_.capacity() < kOutputReserve) output_.reserve(kOutputReserve);
    return true;
}

bool LavcEncoder::open(VideoDevice& device, const EncoderConfig& config) {
    config_ = config;
    close();
    lastError_.clear();
    if (config.width == 0 || config.height == 0 || config.width % 2 || config.height % 2 ||
        config.fps == 0 || config.fps > 1000 || config.bitrateKbps == 0) {
        fail(familyPrefix(family_),
             fmt::format("configuração de vídeo inválida ({}x{}@{}, {} kbps)", config.width,
                         config.height, config.fps, config.bitrateKbps));
        return false;
    }
    const auto candidates = candidatesFor(family_, config.codec);
    if (candidates.empty()) {
        fail(familyPrefix(family_), "só H.264 é suportado por enquanto");
        return false;
    }
    std::string firstError;
    for (const Candidate* c : candidates) {
        std::string error;
        if (openCandidate(*c, device, config, config.bitrateKbps, error)) {
            if (config.codec == Codec::H264) {
                const uint32_t level = h264LevelFor(config.width, config.height, config.fps);
                const char* profile = config.h264Profile == H264Profile::ConstrainedBaseline
                                          ? "Constrained Baseline"
                                      : c == &kX264 ? "Constrained High"
                                                    : "High";
                logFormat("{}: sessão H.264 {}x{}@{} {} kbps, nível {}.{}, perfil {}, {}", c->prefix,
                          config.width, config.height, config.fps, config.bitrateKbps, level / 10,
                          level % 10, profile, c->codec);
            } else {
                logFormat("{}: sessão AV1 {}x{}@{} {} kbps, perfil Main, nível automático, {}",
                          c->prefix, config.width, config.height, config.fps, config.bitrateKbps,
                          c->codec);
            }
            return true;
        }
        closeSession();
        logFormat("{}: {}", c->prefix, error);
        if (firstError.empty()) firstError = std::move(error);
    }
    lastError_ = std::move(firstError);
    close();
    return false;
}

bool LavcEncoder::probe(VideoDevice& device) {
    close();
    lastError_.clear();
    av1Capable_ = false;
    // A small test session of the family's H.264 encoder.
    const EncoderConfig test{Codec::H264, 640, 360, 30, 1000};
    if (!open(device, test)) {
        close();
        return false;
    }
    const std::string name = activeCodec();
    close();
    // Only a GPU family offers AV1 to viewers: in software it would not keep up.
    if (family_ == LavcFamily::Nvidia) {
        std::string ignored;
        av1Capable_ = openCandidate(kNvencAv1, device, EncoderConfig{Codec::AV1, 640, 360, 30, 1000},
                                    1000, ignored);
        closeSession();
    }
    logFormat("{}: sessão de teste aberta ({}){}", familyPrefix(family_), name,
              av1Capable_ ? "; a placa codifica AV1" : "");
    close();
    return true;
}

void LavcEncoder::applyPendingBitrate() {
    const uint32_t kbps = pendingBitrate_.take();
    if (kbps == 0 || kbps == kbpsInForce_) return;
    const uint32_t old = kbpsInForce_;
    if (active_->retunesInPlace) {
        // libx264 and NVENC pick a changed rate up between frames (encoder reconfig).
        const int64_t bps = int64_t(kbps) * 1000;
        ctx_->bit_rate = bps;
        ctx_->rc_max_rate = bps;
        ctx_->rc_buffer_size = int(oneFrameBufferBits(kbps, config_.fps));
        kbpsInForce_ = kbps;
        logFormat("{}: bitrate {} -> {} kbps", active_->prefix, old, kbps);
        return;
    }
    // The others only take a rate at open: reopen (the new session starts with an IDR).
    const Candidate* c = active_;
    const VideoDevice device = device_;
    std::string error;
    closeSession();
    if (openCandidate(*c, device, config_, kbps, error)) {
        logFormat("{}: bitrate {} -> {} kbps (sessão reaberta)", c->prefix, old, kbps);
        return;
    }
    closeSession();
    logFormat("{}: o codificador recusou o bitrate de {} kbps ({})", c->prefix, kbps, error);
    if (!openCandidate(*c, device, config_, old, error)) {
        closeSession();
        logFormat("{}: {}", c->prefix, error);
    }
}

AVBufferRef* LavcEncoder::wrapSurface(const VideoSurface& input) {
    for (size_t i = 0; i < wrapCount_; ++i)
        if (wraps_[i].y == input.y && wraps_[i].uv == input.uv) return wraps_[i].buffer;
    // The scaler owns the memory; the reference only keeps libavcodec from copying it.
    // A picture not seen before replaces the oldest wrapper (an encoder still holding
    // that one keeps it alive until it lets go; freeing it frees nothing of ours).
    const size_t size = size_t(input.yStride) * input.height + size_t(input.uvStride) * input.height / 2;
    AVBufferRef* buffer = av_buffer_create(input.y, size, noFree, nullptr, 0);
    if (!buffer) return nullptr;
    Wrap& slot = wrapCount_ < wraps_.size() ? wraps_[wrapCount_++] : wraps_[wrapNext_++ % wraps_.size()];
    av_buffer_unref(&slot.buffer);
    slot = Wrap{input.y, input.uv, buffer};
    return buffer;
}

bool LavcEncoder::fillFrame(const VideoSurface& input) {
    av_frame_unref(frame_);
    frame_->format = AV_PIX_FMT_NV12;
    frame_->width = int(input.width);
    frame_->height = int(input.height);
    frame_->data[0] = input.y;
    frame_->data[1] = input.uv;
    frame_->linesize[0] = input.yStride;
    frame_->linesize[1] = input.uvStride;
    if (planar_) {
        // I420 for encoders without NV12 input: copy Y, split the interleaved chroma.
        if (av_frame_make_writable(planar_) < 0) return false;
        for (uint32_t y = 0; y < input.height; ++y)
            std::memcpy(planar_->data[0] + size_t(y) * planar_->linesize[0],
                        input.y + size_t(y) * input.yStride, input.width);
        for (uint32_t y = 0; y < input.height / 2; ++y) {
            const uint8_t* uv = input.uv + size_t(y) * input.uvStride;
            uint8_t* u = planar_->data[1] + size_t(y) * planar_->linesize[1];
            uint8_t* v = planar_->data[2] + size_t(y) * planar_->linesize[2];
            for (uint32_t x = 0; x < input.width / 2; ++x) {
                u[x] = uv[2 * x];
                v[x] = uv[2 * x + 1];
            }
        }
        return true;
    }
    if (hwFrame_) return true; // uploaded from frame_, which needs no reference
    AVBufferRef* buffer = wrapSurface(input);
    if (!buffer) return false;
    frame_->buf[0] = av_buffer_ref(buffer);
    return frame_->buf[0] != nullptr;
}

bool LavcEncoder::encode(VideoSurface& input, int64_t timestamp, EncodedFrame& out) {
    if (!ctx_) return false;
    applyPendingBitrate();
    if (!ctx_) return false; // a failed reopen left no session
    if (input.width != config_.width || input.height != config_.height || !input.y || !input.uv) {
        logFormat("{}: imagem de entrada {}x{} numa sessão {}x{}", active_->prefix, input.width,
                  input.height, config_.width, config_.height);
        return false;
    }
    const bool forceKey = keyframes_.takeFor(timestamp);
    if (forceKey && active_->ignoresForcedKey) {
        // libsvtav1 (in this FFmpeg) ignores a forced picture type; a new session starts
        // with a key frame. Pictures still inside the old one are dropped: whoever asked
        // for the key frame is waiting for it, not for them.
        const Candidate* c = active_;
        const VideoDevice device = device_;
        const uint32_t kbps = kbpsInForce_;
        std::string error;
        closeSession();
        if (!openCandidate(*c, device, config_, kbps, error)) {
            closeSession();
            logFormat("{}: {}", c->prefix, error);
            return false;
        }
        // Its packet comes out a few pictures later; the spacing counts from now so
        // that requests meanwhile do not restart the session again.
        keyframes_.noteOutput(true, timestamp);
    }
    if (!fillFrame(input)) {
        if (forceKey) keyframes_.giveBack();
        return false;
    }

    AVFrame* picture = planar_ ? planar_ : frame_;
    if (hwFrame_) {
        av_frame_unref(hwFrame_);
        int rc = av_hwframe_get_buffer(hwFrames_, hwFrame_, 0);
        if (rc >= 0) rc = av_hwframe_transfer_data(hwFrame_, frame_, 0);
        if (rc < 0) {
            if (forceKey) keyframes_.giveBack();
            logFormat("{}: falha ao enviar a imagem para a placa ({})", active_->prefix, avError(rc));
            return false;
        }
        picture = hwFrame_;
    }
    picture->pts = nextPts_;
    picture->pict_type = forceKey ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    picture->key_frame = forceKey ? 1 : 0;
    stamps_[size_t(nextPts_) % stamps_.size()] = timestamp;
    ++nextPts_;

    int rc = avcodec_send_frame(ctx_, picture);
    if (picture == frame_ || picture == hwFrame_) av_frame_unref(picture);
    if (rc < 0) {
        if (forceKey) keyframes_.giveBack(); // the picture never went in: ask again
        logFormat("{}: falha ao codificar a imagem ({})", active_->prefix, avError(rc));
        return false;
    }
    output_.clear();
    bool got = false, keyframe = false;
    uint32_t qp = 0;
    // Everything the encoder has ready. x264 and the GPU encoders give this picture's
    // packet at once; libsvtav1 gives its packets a few pictures later.
    int64_t firstStamp = timestamp;
    while ((rc = avcodec_receive_packet(ctx_, packet_)) == 0) {
        const bool key = (packet_->flags & AV_PKT_FLAG_KEY) != 0;
        const int64_t when =
            packet_->pts >= 0 ? stamps_[size_t(packet_->pts) % stamps_.size()] : timestamp;
        keyframes_.noteOutput(key, when);
        if (!got) {
            keyframe = key;
            firstStamp = when;
        }
        got = true;
        size_t sideSize = 0;
        const uint8_t* stats = av_packet_get_side_data(packet_, AV_PKT_DATA_QUALITY_STATS, &sideSize);
        if (stats && sideSize >= 4) qp = uint32_t(AV_RL32(stats)) / FF_QP2LAMBDA;
        output_.insert(output_.end(), packet_->data, packet_->data + packet_->size);
        av_packet_unref(packet_);
    }
    if (rc != AVERROR(EAGAIN) && rc != AVERROR_EOF) {
        logFormat("{}: falha ao receber o bitstream ({})", active_->prefix, avError(rc));
        return false;
    }
    if (!got) return false; // held by the encoder for later: no output, no message
    if (keyframe && active_ == &kX264) markConstrainedHigh(output_.data(), output_.size());
    out.data = output_.data();
    out.size = output_.size();
    out.timestamp = firstStamp;
    out.keyframe = keyframe;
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
