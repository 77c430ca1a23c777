#pragma once

#include "mediahandler.hpp"
#include "message.hpp"
#include "rtppacketizationconfig.hpp"

namespace rtc {

namespace impl {
class MessagePool;
}

// Turns frames into RTP packets. For each Binary message carrying a FrameInfo the
// RTP timestamp becomes FrameInfo::timestamp (the sender offsets it from the
// configuration's startTimestamp itself); the frame is cut into payloads by
// packetizeFrame() and each gets an RTP header, the marker on the last one. Sequence
// numbers continue in the shared configuration, so several packetizers on one
// configuration make one continuous stream. Control messages pass unchanged.
//
// Packets come from a pool owned by the packetizer and are reused once every holder
// (the retransmission history above all) has let them go: a steady stream allocates
// nothing per frame. outgoing() runs on one thread at a time, as the track ensures.
class RtpPacketizer : public MediaHandler {
public:
    explicit RtpPacketizer(shared_ptr<RtpPacketizationConfig> rtpConfig);
    ~RtpPacketizer() override;

    void outgoing(message_vector& messages, const message_callback& send) override;

    const shared_ptr<RtpPacketizationConfig> rtpConfig;

protected:
    // Appends the RTP packets of one frame to `out`; the base sends the frame whole
    // as one packet.
    virtual void packetizeFrame(message_ptr frame, message_vector& out);

    // Makes one RTP packet from a payload with the configuration's current state.
    message_ptr packetize(const binary& payload, bool marker);
    // The same from a short prefix (such as FU-A bytes) followed by a slice of data.
    message_ptr packetize(const byte* prefix, size_t prefixSize, const byte* data, size_t size, bool marker);

    // For payloads built in place: a packet with room for `payloadCapacity` bytes after
    // the RTP header (write them at packetPayload()), then finishPacket() cuts it to
    // the payload actually written and stamps the header.
    message_ptr startPacket(size_t payloadCapacity);
    byte* packetPayload(Message& packet) const;
    void finishPacket(Message& packet, size_t payloadSize, bool marker);
    // The RTP header with its extension block, as the configuration asks for now.
    size_t headerSize() const;

private:
    const std::unique_ptr<impl::MessagePool> mPool;
    message_vector mBatch; // reused from batch to batch
};

} // namespace rtc
