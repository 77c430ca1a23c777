#pragma once

#include "mediahandler.hpp"
#include "message.hpp"
#include "rtppacketizationconfig.hpp"

namespace rtc {

// Turns frames into RTP packets. For each Binary message carrying a FrameInfo the
// RTP timestamp becomes FrameInfo::timestamp (the sender offsets it from the
// configuration's startTimestamp itself); the frame is split by
// fragment() and each piece gets an RTP header, the marker on the last one. Sequence
// numbers continue in the shared configuration, so several packetizers on one
// configuration make one continuous stream. Control messages pass unchanged.
class RtpPacketizer : public MediaHandler {
public:
    explicit RtpPacketizer(shared_ptr<RtpPacketizationConfig> rtpConfig);
    ~RtpPacketizer() override = default;

    void outgoing(message_vector& messages, const message_callback& send) override;

    const shared_ptr<RtpPacketizationConfig> rtpConfig;

protected:
    // Splits one frame into RTP payloads; the base keeps it whole.
    virtual std::vector<binary> fragment(binary data);

    // Makes one RTP packet from a payload with the configuration's current state.
    message_ptr packetize(const binary& payload, bool marker);
};

} // namespace rtc
