#include "rtc/h264rtppacketizer.hpp"

#include <algorithm>

namespace rtc {

namespace {

constexpr uint8_t kFuA = 28;

struct Span {
    size_t begin;
    size_t end;
};

// NAL units of an Annex B stream. A 00 00 01 preceded by a zero byte is the 4-byte
// form; that zero belongs to the start code, not to the previous NAL unit.
std::vector<Span> splitAnnexB(const binary& data, NalUnit::Separator separator) {
    std::vector<Span> units;
    const size_t n = data.size();
    size_t unitStart = 0;
    bool inUnit = false;
    size_t i = 0;
    while (i + 3 <= n) {
        if (data[i] == byte{0} && data[i + 1] == byte{0} && data[i + 2] == byte{1}) {
            const bool longCode = i > 0 && data[i - 1] == byte{0};
            const bool accepted = separator == NalUnit::Separator::StartSequence ||
                                  (separator == NalUnit::Separator::LongStartSequence && longCode) ||
                                  (separator == NalUnit::Separator::ShortStartSequence && !longCode);
            if (accepted) {
                const size_t codeStart = longCode ? i - 1 : i;
                if (inUnit && codeStart > unitStart) units.push_back({unitStart, codeStart});
                unitStart = i + 3;
                inUnit = true;
                i += 3;
                continue;
            }
        }
        ++i;
    }
    if (inUnit && n > unitStart) units.push_back({unitStart, n});
    return units;
}

std::vector<Span> splitLengthPrefixed(const binary& data) {
    std::vector<Span> units;
    size_t i = 0;
    while (data.size() - i >= 4) {
        const size_t length = size_t(std::to_integer<uint32_t>(data[i])) << 24 |
                              size_t(std::to_integer<uint32_t>(data[i + 1])) << 16 |
                              size_t(std::to_integer<uint32_t>(data[i + 2])) << 8 |
                              size_t(std::to_integer<uint32_t>(data[i + 3]));
        i += 4;
        if (length > data.size() - i) break; // truncated: keep what was whole
        if (length > 0) units.push_back({i, i + length});
        i += length;
    }
    return units;
}

} // namespace

H264RtpPacketizer::H264RtpPacketizer(NalUnit::Separator separator,
                                     shared_ptr<RtpPacketizationConfig> config, size_t maxFragmentSize)
    : RtpPacketizer(std::move(config)), mSeparator(separator),
      mMaxFragmentSize(std::max<size_t>(maxFragmentSize, 3)) {}

std::vector<binary> H264RtpPacketizer::fragment(binary data) {
    const auto units = mSeparator == NalUnit::Separator::Length ? splitLengthPrefixed(data)
                                                                 : splitAnnexB(data, mSeparator);
    std::vector<binary> payloads;
    for (const Span& unit : units) {
        const size_t size = unit.end - unit.begin;
        if (size <= mMaxFragmentSize) {
            payloads.emplace_back(data.begin() + ptrdiff_t(unit.begin), data.begin() + ptrdiff_t(unit.end));
            continue;
        }
        // FU-A: the NAL header's F and NRI go into the indicator, its type into the
        // FU header; the rest of the unit is cut into pieces behind those two bytes.
        const uint8_t nalHeader = std::to_integer<uint8_t>(data[unit.begin]);
        const byte indicator{uint8_t((nalHeader & 0xE0) | kFuA)};
        const uint8_t type = nalHeader & 0x1F;
        const size_t pieceMax = mMaxFragmentSize - 2;
        size_t offset = unit.begin + 1;
        while (offset < unit.end) {
            const size_t piece = std::min(pieceMax, unit.end - offset);
            const bool start = offset == unit.begin + 1;
            const bool end = offset + piece == unit.end;
            binary payload;
            payload.reserve(piece + 2);
            payload.push_back(indicator);
            payload.push_back(byte{uint8_t((start ? 0x80 : 0) | (end ? 0x40 : 0) | type)});
            payload.insert(payload.end(), data.begin() + ptrdiff_t(offset),
                           data.begin() + ptrdiff_t(offset + piece));
            payloads.push_back(std::move(payload));
            offset += piece;
        }
    }
    return payloads;
}

} // namespace rtc
