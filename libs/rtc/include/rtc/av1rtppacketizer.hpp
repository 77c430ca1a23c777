#pragma once

#include "rtppacketizer.hpp"

namespace rtc {

// AV1 over RTP (the AV1 RTP payload format, version 1.0). Each frame handed over is
// one temporal unit of OBUs in low-overhead bitstream format. Temporal delimiters
// and tile lists are dropped, size fields are removed, and the OBUs are packed into
// packets of at most maxFragmentSize bytes behind the aggregation header (Z, Y, W, N).
class AV1RtpPacketizer final : public RtpPacketizer {
public:
    static constexpr size_t DefaultMaxFragmentSize = 1200;

    enum class Packetization {
        TemporalUnit = 1, // each frame is a whole temporal unit
    };

    AV1RtpPacketizer(Packetization packetization, shared_ptr<RtpPacketizationConfig> rtpConfig,
                     size_t maxFragmentSize = DefaultMaxFragmentSize);

    // One OBU of the temporal unit being packetized: its header (the size flag
    // cleared) and where its payload lies in the frame.
    struct Obu {
        byte header[2];
        size_t headerSize;
        size_t payloadPos;
        size_t payloadSize;
        uint8_t type;
    };

private:
    struct Piece {
        size_t obu; // index in mObus
        size_t offset;
        size_t length;
    };

    void packetizeFrame(message_ptr frame, message_vector& out) override;
    void parseObus(const binary& data);
    bool startsCodedVideoSequence(const binary& data) const;

    const Packetization mPacketization;
    const size_t mMaxFragmentSize;
    std::vector<Obu> mObus;     // reused from frame to frame
    std::vector<Piece> mPieces; // the pieces of the packet being filled
};

} // namespace rtc
