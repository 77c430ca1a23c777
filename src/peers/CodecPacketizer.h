#pragma once
// Lets one RTP stream carry H.264 or AV1, frame by frame: two packetizers share the
// track's RTP configuration, so the SSRC, sequence numbers and timestamps continue
// across a codec switch and only the payload type changes.
#include "video/EncoderTypes.h"

#include <rtc/rtc.hpp>

#include <cstdint>
#include <memory>

namespace tz {

class CodecPacketizer final : public rtc::MediaHandler {
public:
    static constexpr size_t kMaxFragmentSize = 1200;

    explicit CodecPacketizer(std::shared_ptr<rtc::RtpPacketizationConfig> rtpConfig);

    void outgoing(rtc::message_vector& messages, const rtc::message_callback& send) override;

    // Set when the answer is applied, before the peer receives video.
    void setPayloadTypes(uint8_t h264, uint8_t av1);
    // Set by the sender right before it hands a frame to the track, on the same thread.
    void setCodec(Codec codec) { codec_ = codec; }

    uint8_t h264PayloadType() const { return h264PayloadType_; }
    uint8_t av1PayloadType() const { return av1PayloadType_; }
    Codec codec() const { return codec_; }

private:
    std::shared_ptr<rtc::RtpPacketizationConfig> rtpConfig_;
    std::shared_ptr<rtc::H264RtpPacketizer> h264_;
    std::shared_ptr<rtc::AV1RtpPacketizer> av1_;
    uint8_t h264PayloadType_ = 96;
    uint8_t av1PayloadType_ = 45;
    Codec codec_ = Codec::H264;
};

} // namespace tz
