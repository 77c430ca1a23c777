#pragma once
// The encoder behind each track. One implementation per family; the pipeline owns
// one per track and drives it from one thread at a time, except setBitrate and
// requestKeyframe, which any thread may call at any time.
#include "video/EncoderTypes.h"
#include "video/VideoSurface.h"

#include <memory>
#include <string>

namespace tz {

class IEncoder {
public:
    virtual ~IEncoder() = default;

    // Closes any session, then opens one on `device` for `config`. False leaves the
    // encoder closed with lastError set.
    virtual bool open(VideoDevice& device, const EncoderConfig& config) = 0;
    // Encodes one NV12 picture of exactly config.width x config.height and waits for
    // its bitstream. False (no session, or the picture failed) leaves `out` as it was.
    virtual bool encode(VideoSurface& input, int64_t timestamp, EncodedFrame& out) = 0;
    // Marks a key frame as wanted; requests coalesce.
    virtual void requestKeyframe() = 0;
    // A key frame for a viewer whose picture has not started: not held to the one-second
    // spacing of requestKeyframe. Families without the distinction treat it as a request.
    virtual void requestKeyframeNow() { requestKeyframe(); }
    // Posts a bitrate for the next encode; 0 is refused.
    virtual bool setBitrate(uint32_t kbps) = 0;
    // Ends the session and forgets pending requests. Safe when closed.
    virtual void close() = 0;
    // Checks that this device's encoder can be used at all; leaves the encoder closed.
    virtual bool probe(VideoDevice& device) = 0;
    virtual bool supportsAv1() const = 0;
    // The runtime said the device is gone (a status of its own, besides the device's):
    // the session cannot go on, only one on a new device. Cleared by the next open.
    virtual bool deviceLost() const { return false; }
    virtual const std::string& lastError() const = 0;
};

} // namespace tz
