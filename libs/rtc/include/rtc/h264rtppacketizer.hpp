#pragma once

#include "rtppacketizer.hpp"

namespace rtc {

struct NalUnit {
    // How NAL units are delimited in a frame handed to the packetizer.
    enum class Separator {
        Length,             // each NAL unit prefixed with its 4-byte big-endian length
        LongStartSequence,  // Annex B, 00 00 00 01 only
        ShortStartSequence, // Annex B, 00 00 01 only
        StartSequence,      // Annex B, both start code lengths
    };
};

// H.264 over RTP (RFC 6184, packetization mode 1): a NAL unit that fits in
// maxFragmentSize bytes goes alone in a packet, a larger one is split into FU-A
// fragments of at most maxFragmentSize bytes each.
class H264RtpPacketizer final : public RtpPacketizer {
public:
    static constexpr size_t DefaultMaxFragmentSize = 1200;

    H264RtpPacketizer(NalUnit::Separator separator, shared_ptr<RtpPacketizationConfig> rtpConfig,
                      size_t maxFragmentSize = DefaultMaxFragmentSize);

private:
    std::vector<binary> fragment(binary data) override;

    const NalUnit::Separator mSeparator;
    const size_t mMaxFragmentSize;
};

} // namespace rtc
