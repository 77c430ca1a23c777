#pragma once
// The Linux port's encoders, all on FFmpeg's libavcodec: libx264 in software (and
// libsvtav1 for AV1), h264_nvenc / av1_nvenc for NVIDIA, h264_vaapi for AMD, and
// h264_qsv (h264_vaapi as second choice) for Intel on that vendor's render node.
// Every session: no B-frames, an endless GOP, four slices, a one-frame rate-control
// buffer (two for libx264), BT.709 limited range in the VUI, SPS/PPS (or the AV1 sequence header) in
// front of every key frame.
#include "base/Clock.h"
#include "encode/EncoderBase.h"
#include "video/linux/MemoryVideo.h"

#include <cstdint>
#include <memory>
#include <string>

namespace tz {

enum class LavcFamily { Software, Nvidia, Amd, Intel };

class LavcEncoder final : public EncoderBase {
public:
    explicit LavcEncoder(LavcFamily family, IClock& clock = systemClock());
    ~LavcEncoder() override;

    bool open(VideoDevice& device, const EncoderConfig& config) override;
    bool encode(VideoSurface& input, int64_t timestamp, EncodedFrame& out) override;
    void close() override;
    bool probe(VideoDevice& device) override;
    bool supportsAv1() const override { return av1Capable_; }

    LavcFamily family() const { return family_; }
    // The libavcodec encoder of the open session ("libx264", ...), empty when closed.
    std::string activeCodec() const;
    // Bitrate the open session currently runs at, in kbit/s (0 when closed).
    uint32_t bitrateInForce() const;

    // One libavcodec encoder a family may use, and how it is driven.
    struct Candidate;

private:
    // The libavcodec objects and picture bookkeeping of one open session.
    struct Session;

    // Opens `c` as the session; on false `error` says why and no session is left.
    bool openCandidate(const Candidate& c, const MemoryDevice& device, const EncoderConfig& config,
                       uint32_t kbps, std::string& error);
    // Ends the stream, drains it and frees the session.
    void closeSession();
    // Closes the session and opens `c` again on `device` (a copy: the session's own
    // goes with it) at `kbps`; on false none is left.
    bool reopenSession(const Candidate& c, MemoryDevice device, uint32_t kbps, std::string& error);
    void applyPendingBitrate();

    LavcFamily family_;
    bool av1Capable_ = false;
    std::unique_ptr<Session> session_;
};

// The port's software encoder (libx264, libsvtav1 for AV1): what the Linux port
// falls back to when no GPU family opens.
std::unique_ptr<IEncoder> createSoftwareEncoder(IClock& clock = systemClock());

// Routes libavcodec's own error messages into the program log ("libav: ...") and
// keeps them off stderr. Idempotent.
void installLibavLogging();

} // namespace tz
