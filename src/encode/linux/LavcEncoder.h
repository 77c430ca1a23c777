#pragma once
// The Linux port's encoders, all on FFmpeg's libavcodec: libx264 in software (and
// libsvtav1 for AV1), h264_nvenc / av1_nvenc for NVIDIA, h264_vaapi for AMD, and
// h264_qsv (h264_vaapi as second choice) for Intel on that vendor's render node.
// Every session: no B-frames, an endless GOP, four slices, a one-frame rate-control
// buffer, BT.709 limited range in the VUI, SPS/PPS (or the AV1 sequence header) in
// front of every key frame.
#include "base/Clock.h"
#include "encode/EncoderRules.h"
#include "video/IEncoder.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct AVBufferRef;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace tz {

enum class LavcFamily { Software, Nvidia, Amd, Intel };

class LavcEncoder final : public IEncoder {
public:
    explicit LavcEncoder(LavcFamily family, IClock& clock = systemClock());
    ~LavcEncoder() override;
    LavcEncoder(const LavcEncoder&) = delete;
    LavcEncoder& operator=(const LavcEncoder&) = delete;

    bool open(VideoDevice& device, const EncoderConfig& config) override;
    bool encode(VideoSurface& input, int64_t timestamp, EncodedFrame& out) override;
    void requestKeyframe() override;
    void requestKeyframeNow() override;
    bool setBitrate(uint32_t kbps) override;
    void close() override;
    bool probe(VideoDevice& device) override;
    bool supportsAv1() const override { return av1Capable_; }
    const std::string& lastError() const override { return lastError_; }

    LavcFamily family() const { return family_; }
    // The libavcodec encoder of the open session ("libx264", ...), empty when closed.
    std::string activeCodec() const;
    // Bitrate the open session currently runs at, in kbit/s (0 when closed).
    uint32_t bitrateInForce() const { return kbpsInForce_; }

    // One libavcodec encoder a family may use, in the order it is tried.
    struct Candidate;

private:
    bool openCandidate(const Candidate& c, const VideoDevice& device, const EncoderConfig& config,
                       uint32_t kbps, std::string& error);
    void closeSession();
    void applyPendingBitrate();
    AVBufferRef* wrapSurface(const VideoSurface& input);
    bool fillFrame(const VideoSurface& input);
    void fail(const char* prefix, std::string text);
    const char* prefix() const;

    LavcFamily family_;
    IClock& clock_;
    KeyframeGate keyframes_;
    PendingBitrate pendingBitrate_;
    EncoderConfig config_{};
    std::string lastError_;
    bool av1Capable_ = false;

    // The open session.
    const Candidate* active_ = nullptr;
    VideoDevice device_{};
    AVCodecContext* ctx_ = nullptr;
    AVBufferRef* hwDevice_ = nullptr;
    AVBufferRef* hwFrames_ = nullptr;
    AVFrame* frame_ = nullptr;    // the picture handed to the encoder
    AVFrame* hwFrame_ = nullptr;  // upload target for encoders that need GPU frames
    AVFrame* planar_ = nullptr;   // I420 copy for encoders without NV12 input
    AVPacket* packet_ = nullptr;
    uint32_t kbpsInForce_ = 0;
    int64_t nextPts_ = 0;
    std::array<int64_t, 64> stamps_{}; // capture timestamps by pts, for the output side
    struct Wrap {
        const uint8_t* y = nullptr;
        const uint8_t* uv = nullptr;
        AVBufferRef* buffer = nullptr;
    };
    std::array<Wrap, 4> wraps_{}; // the scaler's ring, referenced without copies
    size_t wrapCount_ = 0;
    size_t wrapNext_ = 0;
    std::vector<uint8_t> output_;
};

// The port's software encoder (libx264, libsvtav1 for AV1): what the Linux port
// falls back to when no GPU family opens.
std::unique_ptr<IEncoder> createSoftwareEncoder(IClock& clock = systemClock());

// Routes libavcodec's own error messages into the program log ("libav: ...") and
// keeps them off stderr. Idempotent.
void installLibavLogging();

} // namespace tz
