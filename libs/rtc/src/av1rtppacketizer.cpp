#include "rtc/av1rtppacketizer.hpp"

#include "rtc/rtp.hpp"

#include <algorithm>
#include <cstring>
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

byte* writeLeb(byte* out, size_t value) {
    do {
        uint8_t b = value & 0x7F;
        value >>= 7;
        if (value) b |= 0x80;
        *out++ = byte{b};
    } while (value);
    return out;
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

} // namespace

// The OBUs of a temporal unit, without size fields. An OBU without a size field runs
// to the end; a size field that runs past the end keeps only what is there.
void AV1RtpPacketizer::parseObus(const binary& data) {
    mObus.clear();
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
        obu.header[0] = byte{uint8_t(header & ~0x02)};
        obu.header[1] = hasExtension ? data[pos + 1] : byte{0};
        obu.headerSize = headerSize;
        obu.payloadPos = payloadPos;
        obu.payloadSize = payloadSize;
        if (type != TemporalDelimiter && type != TileList) mObus.push_back(obu);
        pos = payloadPos + payloadSize;
    }
}

// A temporal unit starts a coded video sequence when it carries a sequence header
// and its first frame is a key frame that is not a repeat of an existing frame.
bool AV1RtpPacketizer::startsCodedVideoSequence(const binary& data) const {
    bool reducedStillPicture = false;
    bool haveSequenceHeader = false;
    for (const Obu& obu : mObus) {
        if (obu.type == SequenceHeader) {
            haveSequenceHeader = true;
            if (obu.payloadSize > 0)
                reducedStillPicture = (std::to_integer<uint8_t>(data[obu.payloadPos]) >> 3) & 1;
        } else if (obu.type == FrameHeader || obu.type == Frame) {
            if (!haveSequenceHeader) return false;
            if (reducedStillPicture) return true;
            if (obu.payloadSize == 0) return false;
            const uint8_t first = std::to_integer<uint8_t>(data[obu.payloadPos]);
            const bool showExistingFrame = first & 0x80;
            const uint8_t frameType = (first >> 5) & 0x03;
            return !showExistingFrame && frameType == 0;
        }
    }
    return false;
}

// Copies bytes [offset, offset + length) of an OBU element (its header without the
// size flag, then its payload) to `out`.
static byte* copyElement(const AV1RtpPacketizer::Obu& obu, const binary& data, size_t offset, size_t length,
                         byte* out) {
    while (length > 0 && offset < obu.headerSize) {
        *out++ = obu.header[offset++];
        --length;
    }
    if (length > 0) {
        std::memcpy(out, data.data() + obu.payloadPos + (offset - obu.headerSize), length);
        out += length;
    }
    return out;
}

AV1RtpPacketizer::AV1RtpPacketizer(Packetization packetization, shared_ptr<RtpPacketizationConfig> config,
                                   size_t maxFragmentSize)
    : RtpPacketizer(std::move(config)), mPacketization(packetization),
      mMaxFragmentSize(std::max<size_t>(maxFragmentSize, 8)) {}

void AV1RtpPacketizer::packetizeFrame(message_ptr frame, message_vector& out) {
    (void)mPacketization; // a temporal unit is the only packetization
    const binary& data = *frame;
    parseObus(data);
    const bool newSequence = startsCodedVideoSequence(data);

    mPieces.clear();
    bool continuation = false; // the packet's first piece continues an OBU
    bool first = true;
    message_ptr pending; // the last packet made, held back for its marker

    auto flush = [&](bool continues) {
        const size_t count = mPieces.size();
        const uint8_t w = count <= 3 ? uint8_t(count) : 0;
        uint8_t aggregation = uint8_t(w << 4);
        if (continuation) aggregation |= 0x80;
        if (continues) aggregation |= 0x40;
        if (newSequence && first) aggregation |= 0x08;
        if (pending) {
            finishPacket(*pending, pending->size() - headerSize(), false);
            out.push_back(std::move(pending));
        }
        pending = startPacket(mMaxFragmentSize);
        byte* const begin = packetPayload(*pending);
        byte* p = begin;
        *p++ = byte{aggregation};
        for (size_t i = 0; i < count; ++i) {
            const Piece& piece = mPieces[i];
            if (w == 0 || i + 1 < count) p = writeLeb(p, piece.length);
            p = copyElement(mObus[piece.obu], data, piece.offset, piece.length, p);
        }
        pending->resize(headerSize() + size_t(p - begin));
        mPieces.clear();
        continuation = continues;
        first = false;
    };

    for (size_t index = 0; index < mObus.size(); ++index) {
        const Obu& obu = mObus[index];
        const size_t elementSize = obu.headerSize + obu.payloadSize;
        size_t offset = 0;
        while (offset < elementSize) {
            const size_t remaining = elementSize - offset;
            // Bytes taken if every piece already in the packet carries a length field.
            size_t used = 1;
            for (const Piece& p : mPieces) used += p.length + lebSize(p.length);
            const size_t room = mMaxFragmentSize > used ? mMaxFragmentSize - used : 0;
            size_t take;
            if (mPieces.size() + 1 <= 3) {
                take = std::min(remaining, room); // the last element goes without a length
            } else {
                take = std::min(remaining, room > 1 ? room - 1 : 0);
                while (take > 0 && take + lebSize(take) > room) --take;
            }
            // Rather than a sliver of an OBU at the end of a packet, start a new one.
            if (take == 0 || (take < remaining && take < 16 && !mPieces.empty())) {
                flush(false);
                continue;
            }
            mPieces.push_back({index, offset, take});
            offset += take;
            if (offset < elementSize) flush(true);
        }
    }
    if (!mPieces.empty()) flush(false);
    if (pending) {
        finishPacket(*pending, pending->size() - headerSize(), true);
        out.push_back(std::move(pending));
    }
}

} // namespace rtc
