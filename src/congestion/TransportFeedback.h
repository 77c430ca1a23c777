#pragma once
// Transport-wide congestion control, the wire side: every video packet carries a sequence
// number of the connection's own (in the order packets leave, retransmissions aside), and
// the browser's transport feedback says of each number whether and when it arrived. From
// these the viewer's path is estimated by its delay (CongestionEstimate).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tz {

// One packet of a feedback message. `arrivalUs` is on the receiver's clock (only the
// differences between arrivals mean anything).
struct FeedbackPacket {
    uint16_t sequence = 0;
    bool received = false;
    int64_t arrivalUs = 0;
};

struct TransportFeedbackHeader {
    uint16_t baseSequence = 0;
    uint16_t statusCount = 0;
    int64_t referenceUs = 0; // the 24-bit signed reference time, in µs
    uint8_t feedbackCount = 0;
};

// Packets one transport feedback may report: a browser's covers a tenth of a second or
// so (at most half a second of what it received), a few hundred packets.
inline constexpr size_t kMaxFeedbackStatuses = 4096;

// Reads one RTCP transport feedback packet (payload type 205, format 15; `length` bytes
// from its first header byte) and appends each packet it reports, in sequence order, to
// `out`. False, with `out` as it was, when the packet is malformed: chunks or arrival
// deltas missing, a reserved status, or more packets than kMaxFeedbackStatuses.
bool parseTransportFeedback(const uint8_t* packet, size_t length, TransportFeedbackHeader& header,
                            std::vector<FeedbackPacket>& out);

// What left for one viewer, by transport sequence number. The pacing thread notes each
// packet as it leaves, the NACK gate notes resends, the network thread reads a packet's
// record when a feedback reports it.
class SentPackets {
public:
    // Bytes a packet takes on the wire beyond its RTP bytes: the SRTP tag, UDP and IPv4.
    static constexpr uint32_t kWireOverheadBytes = 38;

    struct Sent {
        int64_t sentAt = 0;  // ticks
        uint32_t bytes = 0;  // on the wire
        uint32_t frame = 0;  // the RTP timestamp: the packets of one frame left together
        bool resent = false; // a copy was resent: when it arrived no longer says when the first did
        bool reportedLostBefore = false;
    };

    // A packet of `rtpBytes` with RTP sequence number `rtpSequence` leaves now: returns the
    // transport sequence number it carries.
    uint16_t onSent(uint16_t rtpSequence, uint32_t frame, size_t rtpBytes, int64_t now);
    // The RTP packet `rtpSequence` is sent again.
    void onResent(uint16_t rtpSequence);
    // A feedback reports `transportSequence` received or lost: its record, as news only
    // once (lost, then received, is news twice); none for a number never sent or too old
    // to be held.
    std::optional<Sent> report(uint16_t transportSequence, bool received);
    // The same for each packet of a feedback, under one lock: `onReported` hears those
    // with news, in order.
    template <typename F> void report(const std::vector<FeedbackPacket>& packets, F&& onReported) {
        std::lock_guard lock(mutex_);
        for (const FeedbackPacket& p : packets)
            if (const auto sent = reportLocked(p.sequence, p.received)) onReported(p, *sent);
    }

    static constexpr size_t kHeld = 8192; // packets: seconds of any stream we send

private:
    std::optional<Sent> reportLocked(uint16_t transportSequence, bool received);
    static constexpr size_t kByRtp = 1024; // the NACK responder holds fewer
    // Plain structs, so that a viewer's records start as one cleared block.
    struct Entry {
        int64_t sentAt;
        uint32_t bytes, frame;
        uint16_t sequence;
        bool valid, resent, reportedLostBefore;
    };
    struct RtpEntry {
        uint16_t rtpSequence;
        uint16_t transportSequence;
        bool valid;
    };
    std::mutex mutex_;
    uint16_t next_ = 1;
    const std::unique_ptr<Entry[]> entries_{new Entry[kHeld]()};
    const std::unique_ptr<RtpEntry[]> byRtp_{new RtpEntry[kByRtp]()};
};

// Adds a one-byte-header extension element `id` (1 to 14) with `size` (1 to 16) bytes of
// `data` to an RTP packet: appended to its extension block, or in a block of its own after
// the CSRCs when it has none, padded to whole words. Leaves anything that is not a whole
// RTP packet, or has a two-byte-header block, as it is; false then.
bool addHeaderExtension(std::vector<std::byte>& packet, uint8_t id, const uint8_t* data, size_t size);

// The RTP sequence number and timestamp of a packet (none when it is too short).
struct RtpFields {
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
};
std::optional<RtpFields> rtpFields(const std::byte* packet, size_t size);

} // namespace tz
