/*
 * Ties an RTP clock rate to a packetizer type at compile time, while the packet work itself comes
 * from the RtpPacketizer base class.
 */
#pragma once

#include "rtppacketizer.hpp"

namespace rtc {

// One RTP packet per audio frame.
template <uint32_t DEFAULT_CLOCK_RATE>
class AudioRtpPacketizer final : public RtpPacketizer {
public:
    static constexpr uint32_t DefaultClockRate = DEFAULT_CLOCK_RATE;

    explicit AudioRtpPacketizer(shared_ptr<RtpPacketizationConfig> rtpConfig)
        : RtpPacketizer(std::move(rtpConfig)) {}
};

using OpusRtpPacketizer = AudioRtpPacketizer<48000>;

} // namespace rtc
