#pragma once
// RTP header and RTCP packet layouts (RFC 3550, RFC 4585, RFC 5104, REMB draft).
// Every struct is packed and mapped onto bytes as they lie on the wire; all
// multi-byte fields are kept in network order and read through the accessors.
#include "common.hpp"

#include <bit>
#include <cstring>

namespace rtc {

namespace detail {

inline uint16_t netToHost16(uint16_t v) {
    if constexpr (std::endian::native == std::endian::little) return uint16_t((v >> 8) | (v << 8));
    return v;
}
inline uint32_t netToHost32(uint32_t v) {
    if constexpr (std::endian::native == std::endian::little) return __builtin_bswap32(v);
    return v;
}
inline uint64_t netToHost64(uint64_t v) {
    if constexpr (std::endian::native == std::endian::little) return __builtin_bswap64(v);
    return v;
}

// The T that lies `offset` bytes into a packet.
template <typename T, typename Packet>
const T* at(const Packet* packet, size_t offset) {
    return reinterpret_cast<const T*>(reinterpret_cast<const uint8_t*>(packet) + offset);
}
template <typename T, typename Packet>
T* at(Packet* packet, size_t offset) {
    return reinterpret_cast<T*>(reinterpret_cast<uint8_t*>(packet) + offset);
}

} // namespace detail

#pragma pack(push, 1)

struct RtpHeader {
    uint8_t _first;
    uint8_t _payloadType;
    uint16_t _seqNumber;
    uint32_t _timestamp;
    uint32_t _ssrc;

    uint8_t version() const { return _first >> 6; }
    bool padding() const { return (_first >> 5) & 1; }
    bool extension() const { return (_first >> 4) & 1; }
    uint8_t csrcCount() const { return _first & 0x0F; }
    bool marker() const { return _payloadType & 0x80; }
    uint8_t payloadType() const { return _payloadType & 0x7F; }
    uint16_t seqNumber() const { return detail::netToHost16(_seqNumber); }
    uint32_t timestamp() const { return detail::netToHost32(_timestamp); }
    uint32_t ssrc() const { return detail::netToHost32(_ssrc); }

    // Fixed header plus the CSRC list (the extension, if any, is not counted).
    size_t getSize() const { return sizeof(RtpHeader) + 4 * size_t(csrcCount()); }

    void prepareHeader() { _first = 0x80; } // version 2, no padding, extension or CSRC
    void setMarker(bool marker) { _payloadType = uint8_t((_payloadType & 0x7F) | (marker ? 0x80 : 0)); }
    void setPayloadType(uint8_t type) { _payloadType = uint8_t((_payloadType & 0x80) | (type & 0x7F)); }
    void setSeqNumber(uint16_t n) { _seqNumber = detail::netToHost16(n); }
    void setTimestamp(uint32_t t) { _timestamp = detail::netToHost32(t); }
    void setSsrc(uint32_t ssrc) { _ssrc = detail::netToHost32(ssrc); }
};

struct RtcpHeader {
    uint8_t _first;
    uint8_t _payloadType;
    uint16_t _length;

    uint8_t version() const { return _first >> 6; }
    bool padding() const { return (_first >> 5) & 1; }
    uint8_t reportCount() const { return _first & 0x1F; } // also the feedback format (FMT)
    uint8_t payloadType() const { return _payloadType; }
    uint16_t length() const { return detail::netToHost16(_length); } // in 32-bit words minus one
    size_t lengthInBytes() const { return (size_t(length()) + 1) * 4; }

    void prepareHeader(uint8_t payloadType, uint8_t reportCount, uint16_t length) {
        _first = uint8_t(0x80 | (reportCount & 0x1F));
        _payloadType = payloadType;
        _length = detail::netToHost16(length);
    }
    // The same for a packet of `packetSize` bytes (a multiple of 4).
    void prepareHeaderFor(uint8_t payloadType, uint8_t reportCount, size_t packetSize) {
        prepareHeader(payloadType, reportCount, uint16_t(packetSize / 4 - 1));
    }
    void setLength(uint16_t length) { _length = detail::netToHost16(length); }
};

struct RtcpReportBlock {
    uint32_t _ssrc;
    uint32_t _fractionLostAndPacketsLost;
    uint32_t _highestSeqNo;
    uint32_t _jitter;
    uint32_t _lastReport;
    uint32_t _delaySinceLastReport;

    uint32_t getSSRC() const { return detail::netToHost32(_ssrc); }
    uint8_t getFractionLost() const { return uint8_t(detail::netToHost32(_fractionLostAndPacketsLost) >> 24); }
    // The signed 24-bit cumulative count, as written.
    int32_t getPacketsLostCount() const {
        uint32_t v = detail::netToHost32(_fractionLostAndPacketsLost) & 0xFFFFFF;
        return (v & 0x800000) ? int32_t(v | 0xFF000000) : int32_t(v);
    }
    uint32_t getHighestSeqNo() const { return detail::netToHost32(_highestSeqNo); }
    uint32_t getJitter() const { return detail::netToHost32(_jitter); }
    uint32_t getNTPOfSR() const { return detail::netToHost32(_lastReport); }
    uint32_t getDelaySinceSR() const { return detail::netToHost32(_delaySinceLastReport); }

    void setSSRC(uint32_t ssrc) { _ssrc = detail::netToHost32(ssrc); }
    void setPacketsLost(uint8_t fraction, int32_t cumulative) {
        _fractionLostAndPacketsLost =
            detail::netToHost32(uint32_t(fraction) << 24 | (uint32_t(cumulative) & 0xFFFFFF));
    }
    void setHighestSeqNo(uint32_t v) { _highestSeqNo = detail::netToHost32(v); }
    void setJitter(uint32_t v) { _jitter = detail::netToHost32(v); }
    void setNTPOfSR(uint32_t v) { _lastReport = detail::netToHost32(v); }
    void setDelaySinceSR(uint32_t v) { _delaySinceLastReport = detail::netToHost32(v); }
};

// Sender report (200): header, sender info, then reportCount() report blocks.
struct RtcpSr {
    RtcpHeader header;
    uint32_t _senderSSRC;
    uint64_t _ntpTimestamp;
    uint32_t _rtpTimestamp;
    uint32_t _packetCount;
    uint32_t _octetCount;

    static constexpr size_t Size(size_t reportCount) { return 28 + 24 * reportCount; }

    uint32_t senderSSRC() const { return detail::netToHost32(_senderSSRC); }
    uint64_t ntpTimestamp() const { return detail::netToHost64(_ntpTimestamp); }
    uint32_t rtpTimestamp() const { return detail::netToHost32(_rtpTimestamp); }
    uint32_t packetCount() const { return detail::netToHost32(_packetCount); }
    uint32_t octetCount() const { return detail::netToHost32(_octetCount); }
    const RtcpReportBlock* getReportBlock(size_t n) const { return detail::at<RtcpReportBlock>(this, Size(n)); }

    void preparePacket(uint32_t senderSSRC, uint8_t reportCount) {
        header.prepareHeaderFor(200, reportCount, Size(reportCount));
        _senderSSRC = detail::netToHost32(senderSSRC);
    }
    void setNtpTimestamp(uint64_t ts) { _ntpTimestamp = detail::netToHost64(ts); }
    void setRtpTimestamp(uint32_t ts) { _rtpTimestamp = detail::netToHost32(ts); }
    void setPacketCount(uint32_t n) { _packetCount = detail::netToHost32(n); }
    void setOctetCount(uint32_t n) { _octetCount = detail::netToHost32(n); }
};

// Receiver report (201): header, sender SSRC, then reportCount() report blocks.
struct RtcpRr {
    RtcpHeader header;
    uint32_t _senderSSRC;

    static constexpr size_t Size(size_t reportCount) { return 8 + 24 * reportCount; }

    uint32_t senderSSRC() const { return detail::netToHost32(_senderSSRC); }
    const RtcpReportBlock* getReportBlock(size_t n) const { return detail::at<RtcpReportBlock>(this, Size(n)); }
    RtcpReportBlock* getReportBlock(size_t n) { return detail::at<RtcpReportBlock>(this, Size(n)); }

    void preparePacket(uint32_t senderSSRC, uint8_t reportCount) {
        header.prepareHeaderFor(201, reportCount, Size(reportCount));
        _senderSSRC = detail::netToHost32(senderSSRC);
    }
};

// Common header of transport (205) and payload-specific (206) feedback.
struct RtcpFbHeader {
    RtcpHeader header;
    uint32_t _packetSender;
    uint32_t _mediaSource;

    uint32_t packetSenderSSRC() const { return detail::netToHost32(_packetSender); }
    uint32_t mediaSourceSSRC() const { return detail::netToHost32(_mediaSource); }
    void setPacketSenderSSRC(uint32_t ssrc) { _packetSender = detail::netToHost32(ssrc); }
    void setMediaSourceSSRC(uint32_t ssrc) { _mediaSource = detail::netToHost32(ssrc); }

    // The header of a feedback packet of `packetSize` bytes; `format` is the FMT field.
    void prepareFeedback(uint8_t payloadType, uint8_t format, uint32_t sender, uint32_t media, size_t packetSize) {
        header.prepareHeaderFor(payloadType, format, packetSize);
        setPacketSenderSSRC(sender);
        setMediaSourceSSRC(media);
    }
};

// Feedback whose FCI is a list of fixed-size entries (NACK items, FIR entries).
template <typename Part>
struct RtcpFbWithParts {
    RtcpFbHeader header;

    static constexpr size_t Size(size_t parts) { return sizeof(RtcpFbHeader) + sizeof(Part) * parts; }

    size_t partCount(size_t packetSize) const {
        return packetSize >= sizeof(RtcpFbHeader) ? (packetSize - sizeof(RtcpFbHeader)) / sizeof(Part) : 0;
    }
    const Part* part(size_t n) const { return detail::at<Part>(this, Size(n)); }
    Part* part(size_t n) { return detail::at<Part>(this, Size(n)); }
};

// One generic NACK item: a packet id and a bitmask of the 16 following ones.
struct RtcpNackPart {
    uint16_t _pid;
    uint16_t _blp;

    uint16_t getPid() const { return detail::netToHost16(_pid); }
    uint16_t getBlp() const { return detail::netToHost16(_blp); }
    void setPid(uint16_t pid) { _pid = detail::netToHost16(pid); }
    void setBlp(uint16_t blp) { _blp = detail::netToHost16(blp); }

    // Calls f(sequenceNumber) for the packet id and each packet its bitmask names.
    template <typename F>
    void forEachSequenceNumber(F&& f) const {
        const uint16_t pid = getPid();
        const uint16_t blp = getBlp();
        f(pid);
        for (int i = 0; i < 16; ++i)
            if (blp & (1u << i)) f(uint16_t(pid + i + 1));
    }
};

// Generic NACK: transport feedback 205, format 1.
struct RtcpNack : RtcpFbWithParts<RtcpNackPart> {
    void preparePacket(uint32_t sender, uint32_t media, size_t parts) {
        header.prepareFeedback(205, 1, sender, media, Size(parts));
    }
};

// Picture loss indication: payload-specific feedback 206, format 1, no FCI.
struct RtcpPli {
    RtcpFbHeader header;

    static constexpr size_t Size() { return sizeof(RtcpFbHeader); }
    void preparePacket(uint32_t sender, uint32_t media) { header.prepareFeedback(206, 1, sender, media, Size()); }
};

// One full intra request entry: the media sender's SSRC and a command sequence number.
struct RtcpFirPart {
    uint32_t _ssrc;
    uint8_t seqNo;
    uint8_t reserved[3];

    uint32_t ssrc() const { return detail::netToHost32(_ssrc); }
    void setSsrc(uint32_t ssrc) { _ssrc = detail::netToHost32(ssrc); }
};

// Full intra request: payload-specific feedback 206, format 4.
struct RtcpFir : RtcpFbWithParts<RtcpFirPart> {
    void preparePacket(uint32_t sender, size_t parts) { header.prepareFeedback(206, 4, sender, 0, Size(parts)); }
};

// Receiver estimated maximum bitrate: payload-specific feedback 206, format 15,
// "REMB", then the SSRC count, a 6-bit exponent and an 18-bit mantissa, then the SSRCs.
struct RtcpRemb {
    RtcpFbHeader header;
    char _id[4];
    uint32_t _bitrate;

    static constexpr size_t Size(size_t ssrcCount) { return sizeof(RtcpFbHeader) + 8 + 4 * ssrcCount; }

    bool isRemb() const { return std::memcmp(_id, "REMB", 4) == 0; }
    uint8_t ssrcCount() const { return uint8_t(detail::netToHost32(_bitrate) >> 24); }
    uint8_t exponent() const { return uint8_t((detail::netToHost32(_bitrate) >> 18) & 0x3F); }
    uint32_t mantissa() const { return detail::netToHost32(_bitrate) & 0x3FFFF; }
    uint32_t ssrc(size_t n) const {
        uint32_t v;
        std::memcpy(&v, reinterpret_cast<const uint8_t*>(this) + Size(n), 4);
        return detail::netToHost32(v);
    }

    void preparePacket(uint32_t sender, size_t ssrcCount) {
        header.prepareFeedback(206, 15, sender, 0, Size(ssrcCount));
        std::memcpy(_id, "REMB", 4);
    }
    void setBitrate(uint8_t ssrcCount, uint8_t exponent, uint32_t mantissa) {
        _bitrate = detail::netToHost32(uint32_t(ssrcCount) << 24 | uint32_t(exponent & 0x3F) << 18 |
                                       (mantissa & 0x3FFFF));
    }
    void setSsrc(size_t n, uint32_t ssrc) {
        uint32_t v = detail::netToHost32(ssrc);
        std::memcpy(reinterpret_cast<uint8_t*>(this) + Size(n), &v, 4);
    }
};

#pragma pack(pop)

static_assert(sizeof(RtcpNackPart) == 4 && sizeof(RtcpFirPart) == 8, "FCI entries as on the wire");
static_assert(sizeof(RtcpNack) == sizeof(RtcpFbHeader) && sizeof(RtcpFir) == sizeof(RtcpFbHeader),
              "feedback packets map onto their bytes");

// Walks an RTCP compound: calls f(header, packetSize) for each packet while at least
// 4 bytes remain, the version is 2 and the packet's length fits; stops at the first
// packet that breaks one of these.
template <typename F>
void forEachRtcpPacket(const byte* data, size_t size, F&& f) {
    size_t offset = 0;
    while (size - offset >= sizeof(RtcpHeader)) {
        auto header = reinterpret_cast<const RtcpHeader*>(data + offset);
        if (header->version() != 2) return;
        const size_t length = header->lengthInBytes();
        if (length > size - offset) return;
        f(header, length);
        offset += length;
    }
}

// The current wall-clock time as a 64-bit NTP timestamp (seconds since 1900 in the
// high 32 bits, the fraction in the low 32 bits).
uint64_t currentNtpTime();

} // namespace rtc
