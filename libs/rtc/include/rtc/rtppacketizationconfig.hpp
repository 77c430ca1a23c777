#pragma once

#include "common.hpp"

namespace rtc {

// The RTP stream state that a track's packetizers and its sender report share.
class RtpPacketizationConfig {
public:
    // The sequence number and the start timestamp are drawn at random (RFC 3550 5.1).
    RtpPacketizationConfig(SSRC ssrc, string cname, uint8_t payloadType, uint32_t clockRate);

    SSRC ssrc;
    string cname;
    uint8_t payloadType;
    uint32_t clockRate;
    uint16_t sequenceNumber;
    uint32_t startTimestamp;
    uint32_t timestamp; // of the frame being packetized

    // The negotiated id (1 to 14) of the playout-delay header extension, 0 for none;
    // every packet then carries the minimum and maximum delay, in units of 10 ms.
    uint8_t playoutDelayId = 0;
    uint16_t playoutDelayMin = 0;
    uint16_t playoutDelayMax = 0;
};

} // namespace rtc
