#include "rtc/h264rtppacketizer.hpp"

#include <algorithm>

namespace rtc {

namespace {

constexpr uint8_t kFuA = 28;

} // namespace

H264RtpPacketizer::H264RtpPacketizer(NalUnit::Separator separator,
                                     shared_ptr<RtpPacketizationConfig> config, size_t maxFragmentSize)
    : RtpPacketizer(std::move(config)), mSeparator(separator),
      mMaxFragmentSize(std::max<size_t>(maxFragmentSize, 3)) {}

// Finds the NAL units of a frame. In Annex B, a 00 00 01 preceded by a zero byte is
// the 4-byte form; that zero belongs to the start code, not to the previous unit.
// With length prefixes, a length running past the end drops the rest.
void H264RtpPacketizer::splitUnits(const binary& data) {
    mUnits.clear();
    const size_t n = data.size();
    if (mSeparator == NalUnit::Separator::Length) {
        size_t i = 0;
        while (n - i >= 4) {
            const size_t length = size_t(std::to_integer<uint32_t>(data[i])) << 24 |
                                  size_t(std::to_integer<uint32_t>(data[i + 1])) << 16 |
                                  size_t(std::to_integer<uint32_t>(data[i + 2])) << 8 |
                                  size_t(std::to_integer<uint32_t>(data[i + 3]));
            i += 4;
            if (length > n - i) break;
            if (length > 0) mUnits.push_back({i, i + length});
            i += length;
        }
        return;
    }
    size_t unitStart = 0;
    bool inUnit = false;
    size_t i = 0;
    while (i + 3 <= n) {
        if (data[i + 2] > byte{1}) { // no start code can begin at i, i+1 or i+2
            i += 3;
            continue;
        }
        if (data[i] == byte{0} && data[i + 1] == byte{0} && data[i + 2] == byte{1}) {
            const bool longCode = i > 0 && data[i - 1] == byte{0};
            const bool accepted = mSeparator == NalUnit::Separator::StartSequence ||
                                  (mSeparator == NalUnit::Separator::LongStartSequence && longCode) ||
                                  (mSeparator == NalUnit::Separator::ShortStartSequence && !longCode);
            if (accepted) {
                const size_t codeStart = longCode ? i - 1 : i;
                if (inUnit && codeStart > unitStart) mUnits.push_back({unitStart, codeStart});
                unitStart = i + 3;
                inUnit = true;
                i += 3;
                continue;
            }
        }
        ++i;
    }
    if (inUnit && n > unitStart) mUnits.push_back({unitStart, n});
}

void H264RtpPacketizer::packetizeFrame(message_ptr frame, message_vector& out) {
    const binary& data = *frame;
    splitUnits(data);
    // As libdatachannel's: a unit larger than the maximum is cut into as many pieces as
    // whole units of that maximum would need, of equal size minus the two FU-A bytes; so
    // the last piece of a unit can be a few bytes only.
    auto pieceSize = [this](size_t size) {
        const size_t pieces = (size + mMaxFragmentSize - 1) / mMaxFragmentSize;
        return (size + pieces - 1) / pieces - 2;
    };
    size_t count = 0;
    for (const Span& u : mUnits) {
        const size_t size = u.end - u.begin;
        count += size <= mMaxFragmentSize ? 1 : (size - 1 + pieceSize(size) - 1) / pieceSize(size);
    }
    out.reserve(out.size() + count);
    size_t made = 0;
    for (const Span& unit : mUnits) {
        const size_t size = unit.end - unit.begin;
        if (size <= mMaxFragmentSize) {
            out.push_back(packetize(nullptr, 0, data.data() + unit.begin, size, ++made == count));
            continue;
        }
        // FU-A: the NAL header's F and NRI go into the indicator, its type into the FU
        // header; the rest of the unit is cut into pieces behind those two bytes.
        const uint8_t nalHeader = std::to_integer<uint8_t>(data[unit.begin]);
        const uint8_t type = nalHeader & 0x1F;
        const size_t pieceMax = pieceSize(size);
        size_t offset = unit.begin + 1;
        while (offset < unit.end) {
            const size_t piece = std::min(pieceMax, unit.end - offset);
            const bool start = offset == unit.begin + 1;
            const bool end = offset + piece == unit.end;
            const byte prefix[2] = {byte{uint8_t((nalHeader & 0xE0) | kFuA)},
                                    byte{uint8_t((start ? 0x80 : 0) | (end ? 0x40 : 0) | type)}};
            out.push_back(packetize(prefix, 2, data.data() + offset, piece, ++made == count));
            offset += piece;
        }
    }
}

} // namespace rtc
