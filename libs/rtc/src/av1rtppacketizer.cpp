#include "rtc/av1rtppacketizer.hpp"

#include <algorithm>
#include <optional>

namespace rtc {

namespace {

enum ObuType : uint8_t {
    SequenceHeader = 1,
    TemporalDelimiter = 2,
    FrameHeader = 3,
    Frame = 6,
    TileList = 8,
};

size_t lebSize(size_t value) {
    size_t n = 1;
    while (value >= 0x80) {
        value >>= 7;
        ++n;
    }
    return n;
}

void writeLeb(binary& out, size_t value) {
    do {
        uint8_t b = value & 0x7F;
        value >>= 7;
        if (value) b |= 0x80;
        out.push_back(byte{b});
    } while (value);
}

// Reads a leb128 value at `pos`; none when it runs past the end or past 8 bytes.
std::optional<uint64_t> readLeb(const binary& data, size_t& pos) {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) {
        if (pos >= data.size()) return std::nullopt;
        const uint8_t b = std::to_integer<uint8_t>(data[pos++]);
        value |= uint64_t(b & 0x7F) << (7 * i);
        if (!(b & 0x80)) return value;
    }
    return std::nullopt;
}

struct Obu {
    binary element; // header without the size flag, extension, payload
    uint8_t type;
};

// The OBUs of a temporal unit, without size fields. An OBU without a size field runs
// to the end; a size field that runs past the end keeps only what is there.
std::vector<Obu> parseObus(const binary& data) {
    std::vector<Obu> obus;
    size_t pos = 0;
    while (pos < data.size()) {
        const uint8_t header = std::to_integer<uint8_t>(data[pos]);
        const uint8_t type = (header >> 3) & 0x0F;
        const bool hasExtension = header & 0x04;
        const bool hasSize = header & 0x02;
        const size_t headerSize = hasExtension ? 2 : 1;
        if (data.size() - pos < headerSize) break;
        size_t payloadPos = pos + headerSize;
        size_t payloadSize;
        if (hasSize) {
            const auto size = readLeb(data, payloadPos);
            if (!size) break;
            payloadSize = size_t(std::min<uint64_t>(*size, data.size() - payloadPos));
        } else {
            payloadSize = data.size() - payloadPos;
        }
        Obu obu;
        obu.type = type;
        obu.element.reserve(headerSize + payloadSize);
        obu.element.push_back(byte{uint8_t(header & ~0x02)});
        if (hasExtension) obu.element.push_back(data[pos + 1]);
        obu.element.insert(obu.element.end(), data.begin() + ptrdiff_t(payloadPos),
                           data.begin() + ptrdiff_t(payloadPos + payloadSize));
        obus.push_back(std::move(obu));
        pos = payloadPos + payloadSize;
    }
    return obus;
}

// A temporal unit starts a coded video sequence when it carries a sequence header
// and its first frame is a key frame that is not a repeat of an existing frame.
bool startsCodedVideoSequence(const std::vector<Obu>& obus) {
    bool reducedStillPicture = false;
    bool haveSequenceHeader = false;
    for (const Obu& obu : obus) {
        const size_t headerSize = (std::to_integer<uint8_t>(obu.element[0]) & 0x04) ? 2 : 1;
        if (obu.type == SequenceHeader) {
            haveSequenceHeader = true;
            if (obu.element.size() > headerSize)
                reducedStillPicture = (std::to_integer<uint8_t>(obu.element[headerSize]) >> 3) & 1;
        } else if (obu.type == FrameHeader || obu.type == Frame) {
            if (!haveSequenceHeader) return false;
            if (reducedStillPicture) return true;
            if (obu.element.size() <= headerSize) return false;
            const uint8_t first = std::to_integer<uint8_t>(obu.element[headerSize]);
            const bool showExistingFrame = first & 0x80;
            const uint8_t frameType = (first >> 5) & 0x03;
            return !showExistingFrame && frameType == 0;
        }
    }
    return false;
}

} // namespace

AV1RtpPacketizer::AV1RtpPacketizer(Packetization packetization, shared_ptr<RtpPacketizationConfig> config,
                                   size_t maxFragmentSize)
    : RtpPacketizer(std::move(config)), mPacketization(packetization),
      mMaxFragmentSize(std::max<size_t>(maxFragmentSize, 8)) {}

std::vector<binary> AV1RtpPacketizer::fragment(binary data) {
    (void)mPacketization; // a temporal unit is the only packetization
    std::vector<Obu> obus = parseObus(data);
    obus.erase(std::remove_if(obus.begin(), obus.end(),
                              [](const Obu& o) { return o.type == TemporalDelimiter || o.type == TileList; }),
               obus.end());
    const bool newSequence = startsCodedVideoSequence(obus);

    struct Piece {
        const Obu* obu;
        size_t offset;
        size_t length;
    };
    std::vector<binary> payloads;
    std::vector<Piece> pieces;
    bool continuation = false; // the packet's first piece continues an OBU

    auto flush = [&](bool continues) {
        const size_t count = pieces.size();
        const uint8_t w = count <= 3 ? uint8_t(count) : 0;
        uint8_t aggregation = uint8_t(w << 4);
        if (continuation) aggregation |= 0x80;
        if (continues) aggregation |= 0x40;
        if (newSequence && payloads.empty()) aggregation |= 0x08;
        binary payload;
        payload.reserve(mMaxFragmentSize);
        payload.push_back(byte{aggregation});
        for (size_t i = 0; i < count; ++i) {
            const Piece& p = pieces[i];
            if (w == 0 || i + 1 < count) writeLeb(payload, p.length);
            payload.insert(payload.end(), p.obu->element.begin() + ptrdiff_t(p.offset),
                           p.obu->element.begin() + ptrdiff_t(p.offset + p.length));
        }
        payloads.push_back(std::move(payload));
        pieces.clear();
        continuation = continues;
    };

    for (const Obu& obu : obus) {
        size_t offset = 0;
        while (offset < obu.element.size()) {
            const size_t remaining = obu.element.size() - offset;
            // Bytes taken if every piece already in the packet carries a length field.
            size_t used = 1;
            for (const Piece& p : pieces) used += p.length + lebSize(p.length);
            const size_t room = mMaxFragmentSize > used ? mMaxFragmentSize - used : 0;
            size_t take;
            if (pieces.size() + 1 <= 3) {
                take = std::min(remaining, room); // the last element goes without a length
            } else {
                take = std::min(remaining, room > 1 ? room - 1 : 0);
                while (take > 0 && take + lebSize(take) > room) --take;
            }
            // Rather than a sliver of an OBU at the end of a packet, start a new one.
            if (take == 0 || (take < remaining && take < 16 && !pieces.empty())) {
                flush(false);
                continue;
            }
            pieces.push_back({&obu, offset, take});
            offset += take;
            if (offset < obu.element.size()) flush(true);
        }
    }
    if (!pieces.empty()) flush(false);
    return payloads;
}

} // namespace rtc
