#pragma once
// What every encoder family keeps alike behind IEncoder: the key-frame requests and the
// posted bitrate that any thread may hand in, the configuration of the last open, the
// last error under the family's log prefix, and the bytes of the last picture handed
// out.
#include "base/Clock.h"
#include "base/Log.h"
#include "encode/EncoderRules.h"
#include "video/IEncoder.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tz {

class EncoderBase : public IEncoder {
public:
    EncoderBase(const EncoderBase&) = delete;
    EncoderBase& operator=(const EncoderBase&) = delete;

    void requestKeyframe() final { keyframes_.request(); }
    void requestKeyframeNow() final { keyframes_.requestNow(); }
    bool setBitrate(uint32_t kbps) final { return pendingBitrate_.post(kbps); }
    const std::string& lastError() const final { return lastError_; }
    // AMF and Quick Sync never encode AV1; NVENC answers from its probe.
    bool supportsAv1() const override { return false; }
    bool deviceLost() const final { return deviceLost_; }

protected:
    // Room kept for one picture's bitstream from the first session on.
    static constexpr size_t kOutputReserve = 512 * 1024;

    // `logPrefix` names the family in its log lines ("NVENC", "AMF", ...); key frames
    // are spaced in `clock`'s ticks.
    EncoderBase(const char* logPrefix, IClock& clock)
        : logPrefix_(logPrefix), clock_(clock), keyframes_(clock.ticksPerSecond()) {}

    // The start of open: remembers `config`, closes what was open, clears the last error.
    void beginOpen(const EncoderConfig& config) {
        config_ = config;
        close();
        lastError_.clear();
        deviceLost_ = false;
    }
    // The start of probe: closes what was open, clears the last error.
    void beginProbe() {
        close();
        lastError_.clear();
        deviceLost_ = false;
    }
    // A failed session attempt: logs "<prefix>: text", keeps the text for the user and
    // closes. Returns false.
    bool fail(std::string text) {
        logFormat("{}: {}", logPrefix_, text);
        lastError_ = std::move(text);
        close();
        return false;
    }
    // At close: no key frame pending or remembered, no bitrate posted.
    void forgetRequests() {
        keyframes_.clear();
        pendingBitrate_.clear();
    }
    // Points `out` at the picture in output_, valid until the next encode or close.
    void handOut(EncodedFrame& out, int64_t timestamp, bool keyframe) const {
        out.data = output_.data();
        out.size = output_.size();
        out.timestamp = timestamp;
        out.keyframe = keyframe;
    }

    const char* const logPrefix_;
    IClock& clock_;
    KeyframeGate keyframes_;
    PendingBitrate pendingBitrate_;
    EncoderConfig config_{};
    std::string lastError_;
    std::vector<uint8_t> output_;
    bool deviceLost_ = false; // the runtime answered with its device-lost status
};

} // namespace tz
