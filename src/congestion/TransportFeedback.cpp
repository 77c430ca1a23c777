/*
 * Decodes transport feedback, keeps the record of sent packets it refers to, and edits or reads
 * RTP headers. onSent() hands out a transport sequence number and files the packet under it; a
 * parsed feedback's numbers later go to report(), which returns the matching record. A second
 * index by RTP sequence lets onResent() find that same record. Both tables are rings guarded by
 * one mutex, while the parser and the header functions keep no state.
 */
#include "congestion/TransportFeedback.h"

#include <algorithm>

namespace tz {

namespace {

uint16_t read16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

constexpr int64_t kDeltaUs = 250;          // arrival deltas count quarter milliseconds
constexpr int64_t kReferenceUs = 64000;    // the reference time counts 64 ms

enum Status : uint8_t { NotReceived = 0, SmallDelta = 1, LargeDelta = 2, Reserved = 3 };

} // namespace

bool parseTransportFeedback(const uint8_t* p, size_t length, TransportFeedbackHeader& header,
                            std::vector<FeedbackPacket>& out) {
    if (length < 20) return false;
    header.baseSequence = read16(p + 12);
    header.statusCount = read16(p + 14);
    const uint32_t reference = uint32_t(p[16]) << 16 | uint32_t(p[17]) << 8 | p[18];
    // Extends the 24-bit sign by hand: 0xFFFFFF becomes 16777215 - 16777216 = -1, a reference of
    // -64000 µs.
    const int32_t signedReference = (reference & 0x800000) ? int32_t(reference) - 0x1000000 : int32_t(reference);
    header.referenceUs = int64_t(signedReference) * kReferenceUs;
    header.feedbackCount = p[19];
    if (header.statusCount > kMaxFeedbackStatuses) return false;

    // Earlier contents of `out` belong to the caller, so a failure cuts back to this size instead
    // of clearing. The header fields are already written by then and stay so.
    const size_t first = out.size();
    auto fail = [&] {
        out.resize(first);
        return false;
    };
    // Statuses first (the packet's `received` holds them as a Status for now), then the
    // arrival deltas of those that arrived, in the same order.
    size_t at = 20;
    uint16_t sequence = header.baseSequence;
    auto push = [&](uint8_t status) {
        out.push_back(FeedbackPacket{sequence++, bool(status), int64_t(status)});
    };
    size_t remaining = header.statusCount;
    while (remaining > 0) {
        if (at + 2 > length) return fail();
        const uint16_t chunk = read16(p + at);
        at += 2;
        if (!(chunk & 0x8000)) {
            // Run length: one status for up to 8191 packets.
            const uint8_t status = uint8_t(chunk >> 13 & 3);
            // A run may claim more than is left, so it is cut to the status count. A run of zero
            // adds nothing, but `at` has moved on, so the loop still ends at `length`.
            const size_t run = std::min<size_t>(chunk & 0x1FFF, remaining);
            for (size_t i = 0; i < run; ++i) push(status);
            remaining -= run;
        } else if (!(chunk & 0x4000)) {
            // Fourteen one-bit statuses, first in the high bit.
            for (int bit = 13; bit >= 0 && remaining > 0; --bit, --remaining) push(uint8_t(chunk >> bit & 1));
        } else {
            // Seven two-bit statuses.
            for (int shift = 12; shift >= 0 && remaining > 0; shift -= 2, --remaining) push(uint8_t(chunk >> shift & 3));
        }
    }
    int64_t arrival = header.referenceUs;
    for (size_t i = first; i < out.size(); ++i) {
        FeedbackPacket& packet = out[i];
        const auto status = uint8_t(packet.arrivalUs);
        packet.arrivalUs = 0;
        packet.received = false;
        if (status == NotReceived) continue;
        if (status == Reserved) return fail();
        int64_t delta;
        if (status == SmallDelta) {
            if (at + 1 > length) return fail();
            delta = p[at];
            at += 1;
        } else {
            if (at + 2 > length) return fail();
            // Large deltas are signed, since a packet may arrive before its predecessor in
            // sequence: 0xFFFC is -4, or -1000 µs. Small ones are one unsigned byte, up to 63750
            // µs.
            delta = int16_t(read16(p + at));
            at += 2;
        }
        arrival += delta * kDeltaUs;
        packet.received = true;
        packet.arrivalUs = arrival;
    }
    return true;
}

uint16_t SentPackets::onSent(uint16_t rtpSequence, uint32_t frame, size_t rtpBytes, int64_t now) {
    std::lock_guard lock(mutex_);
    const uint16_t sequence = next_++;
    // Slots repeat every 8192 numbers, so 8193 replaces 1. The stored sequence tells the two
    // apart, and `bytes` includes the overhead: 1200 RTP bytes are kept as 1238.
    entries_[sequence % kHeld] = Entry{now, uint32_t(rtpBytes) + kWireOverheadBytes, frame, sequence, true, false, false};
    RtpEntry& r = byRtp_[rtpSequence % kByRtp];
    r = RtpEntry{rtpSequence, sequence, true};
    return sequence;
}

void SentPackets::onResent(uint16_t rtpSequence) {
    std::lock_guard lock(mutex_);
    const RtpEntry& r = byRtp_[rtpSequence % kByRtp];
    if (!r.valid || r.rtpSequence != rtpSequence) return;
    // The record may have been overwritten or already reported received since the RTP entry was
    // made, so its own number is checked before marking it.
    Entry& e = entries_[r.transportSequence % kHeld];
    if (e.valid && e.sequence == r.transportSequence) e.resent = true;
}

std::optional<SentPackets::Sent> SentPackets::report(uint16_t transportSequence, bool received) {
    std::lock_guard lock(mutex_);
    return reportLocked(transportSequence, received);
}

std::optional<SentPackets::Sent> SentPackets::reportLocked(uint16_t transportSequence, bool received) {
    // A number not sent yet finds its slot holding another number, or nothing.
    Entry& e = entries_[transportSequence % kHeld];
    if (!e.valid || e.sequence != transportSequence) return std::nullopt;
    // Copied before the flags change, so a first loss returns reportedLostBefore as false and a
    // later arrival returns it as true. An arrival frees the slot, which makes repeated reports
    // return nothing.
    const Sent sent{e.sentAt, e.bytes, e.frame, e.resent, e.reportedLostBefore};
    if (received) {
        e.valid = false;
    } else {
        if (e.reportedLostBefore) return std::nullopt;
        e.reportedLostBefore = true;
    }
    return sent;
}

bool addHeaderExtension(std::vector<std::byte>& packet, uint8_t id, const uint8_t* data, size_t size) {
    auto at = [&](size_t i) { return std::to_integer<unsigned>(packet[i]); };
    if (packet.size() < 12 || (at(0) >> 6) != 2 || id == 0 || id > 14 || size == 0 || size > 16) return false;
    const size_t csrcEnd = 12 + size_t(at(0) & 0x0F) * 4;
    std::byte element[20] = {};
    // The low four bits hold the size less one: id 3 with 2 bytes of data gives 0x31.
    element[0] = std::byte(id << 4 | (size - 1));
    for (size_t i = 0; i < size; ++i) element[1 + i] = std::byte(data[i]);
    // Counts the element's header byte and rounds up: 2 data bytes take one word, 4 take two, and
    // 16 take five, which fills the 20-byte buffer.
    const size_t words = (1 + size + 3) / 4;
    const size_t elementBytes = words * 4; // the element and its padding
    if (at(0) & 0x10) {
        if (csrcEnd + 4 > packet.size() || at(csrcEnd) != 0xBE || at(csrcEnd + 1) != 0xDE) return false;
        const size_t have = at(csrcEnd + 2) << 8 | at(csrcEnd + 3);
        const size_t end = csrcEnd + 4 + have * 4;
        if (end > packet.size() || have + words > 0xFFFF) return false;
        packet.insert(packet.begin() + std::ptrdiff_t(end), element, element + elementBytes);
        packet[csrcEnd + 2] = std::byte((have + words) >> 8);
        packet[csrcEnd + 3] = std::byte(have + words);
    } else {
        if (csrcEnd > packet.size()) return false;
        const std::byte block[4] = {std::byte(0xBE), std::byte(0xDE), std::byte(words >> 8), std::byte(words)};
        // Both inserts use the same position, so the element goes in first and the block header
        // then pushes it back, ending up in front.
        packet.insert(packet.begin() + std::ptrdiff_t(csrcEnd), element, element + elementBytes);
        packet.insert(packet.begin() + std::ptrdiff_t(csrcEnd), block, block + 4);
        packet[0] |= std::byte(0x10);
    }
    return true;
}

std::optional<RtpFields> rtpFields(const std::byte* packet, size_t size) {
    if (size < 12) return std::nullopt;
    // Widening to uint32_t keeps the shift by 24 unsigned, so a timestamp with its top bit set
    // comes out whole.
    auto at = [&](size_t i) { return std::to_integer<uint32_t>(packet[i]); };
    return RtpFields{uint16_t(at(2) << 8 | at(3)), at(4) << 24 | at(5) << 16 | at(6) << 8 | at(7)};
}

} // namespace tz
