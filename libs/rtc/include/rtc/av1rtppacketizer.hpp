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

private:
    std::vector<binary> fragment(binary data) override;

    const Packetization mPacketization;
    const size_t mMaxFragmentSize;
};

} // namespace rtc
