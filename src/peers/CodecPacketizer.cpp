/*
 * Sends each batch of encoded frames through the H.264 or AV1 packetizer, whichever `codec_`
 * selects at that moment. Both hold the same RTP configuration, so the payload type is rewritten
 * for every batch.
 */
#include "peers/CodecPacketizer.h"

#include <algorithm>

namespace tz {

CodecPacketizer::CodecPacketizer(std::shared_ptr<rtc::RtpPacketizationConfig> rtpConfig)
    : rtpConfig_(rtpConfig),
      h264_(std::make_shared<rtc::H264RtpPacketizer>(rtc::NalUnit::Separator::StartSequence, rtpConfig,
                                                     kMaxFragmentSize)),
      av1_(std::make_shared<rtc::AV1RtpPacketizer>(rtc::AV1RtpPacketizer::Packetization::TemporalUnit,
                                                   rtpConfig, kMaxFragmentSize)) {}

void CodecPacketizer::setPayloadTypes(uint8_t h264, uint8_t av1) {
    h264PayloadType_ = h264;
    av1PayloadType_ = av1;
}

// One message with frame information is enough to packetize the whole batch; an empty batch
// returns untouched.
void CodecPacketizer::outgoing(rtc::message_vector& messages, const rtc::message_callback& send) {
    // Packets that were packetized already come back this way when their pacer lets them go.
    if (std::none_of(messages.begin(), messages.end(), [](const rtc::message_ptr& m) { return m && m->frameInfo; }))
        return;
    if (codec_ == Codec::AV1) {
        // Set before the call, since the packetizer reads the payload type from the shared
        // configuration while building packets.
        rtpConfig_->payloadType = av1PayloadType_;
        av1_->outgoing(messages, send);
    } else {
        rtpConfig_->payloadType = h264PayloadType_;
        h264_->outgoing(messages, send);
    }
}

} // namespace tz
