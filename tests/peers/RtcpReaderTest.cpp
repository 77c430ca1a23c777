// The viewer's reports as the reader sees them, byte by byte.
#include "peers/RtcpReader.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <initializer_list>

using tz::RtcpReader;

namespace {

// Each reader under test is built with kOurs; kOther stands for a stream it should ignore.
// hostileFeedback writes the bytes of kOurs out by hand, so the two must change together.
constexpr uint32_t kOurs = 0x11223344;
constexpr uint32_t kOther = 0x55667788;

// Builds packets in network byte order. Each call returns the writer itself so that fields can be
// chained in wire order, and `b` stays open so that a test can spoil single bytes after the packet
// is built.
struct Writer {
    std::vector<uint8_t> b;
    Writer& u8(uint8_t v) {
        b.push_back(v);
        return *this;
    }
    // High byte first: u16(0x1234) appends 0x12, then 0x34. u32 is built from two of these, so it
    // keeps the same order.
    Writer& u16(uint16_t v) { return u8(uint8_t(v >> 8)).u8(uint8_t(v)); }
    Writer& u32(uint32_t v) { return u16(uint16_t(v >> 16)).u16(uint16_t(v)); }
    Writer& bytes(std::initializer_list<uint8_t> v) {
        b.insert(b.end(), v);
        return *this;
    }
    Writer& append(const Writer& w) {
        b.insert(b.end(), w.b.begin(), w.b.end());
        return *this;
    }
};

// `totalBytes` includes these four bytes and must be a multiple of 4, because RTCP gives its
// length in 32-bit words minus one: 32 bytes are written as 7. 0x80 is version 2; `count` must
// stay below 32 or it would spill into the padding bit.
Writer header(uint8_t count, uint8_t type, size_t totalBytes) {
    return Writer{}.u8(uint8_t(0x80 | count)).u8(type).u16(uint16_t(totalBytes / 4 - 1));
}

// One report block, 24 bytes, the size receiverReport counts on. Only the low 24 bits of `lost24`
// are written, so a negative loss is passed as 24-bit two's complement.
Writer block(uint32_t ssrc, uint8_t fraction, uint32_t lost24, uint32_t seq, uint32_t jitter, uint32_t lsr,
             uint32_t dlsr) {
    return Writer{}.u32(ssrc).u8(fraction).u8(uint8_t(lost24 >> 16)).u8(uint8_t(lost24 >> 8)).u8(uint8_t(lost24))
        .u32(seq).u32(jitter).u32(lsr).u32(dlsr);
}

// Eight bytes of header and reporter SSRC come before the blocks: two blocks make 56 bytes, a
// length field of 13. The count in the header and the size both come from the list, so they always
// agree.
Writer receiverReport(std::initializer_list<Writer> blocks) {
    Writer w = header(uint8_t(blocks.size()), 201, 8 + 24 * blocks.size());
    w.u32(0xABCDEF01);
    for (const Writer& b : blocks) w.append(b);
    return w;
}

// Each item is a packet id and a 16-bit mask in which bit i stands for packet id + i + 1. An item
// therefore reports from 1 to 17 packets.
Writer nack(uint32_t media, std::initializer_list<std::pair<uint16_t, uint16_t>> items) {
    Writer w = header(1, 205, 12 + 4 * items.size());
    w.u32(1).u32(media);
    for (auto [pid, blp] : items) w.u16(pid).u16(blp);
    return w;
}

// `expMantissaHigh` packs the six exponent bits above the top two bits of an 18-bit mantissa: 0x15
// is exponent 5 with 0x10000 added to `mantissaLow`. The fixed part takes 20 bytes, and the SSRC
// list follows it.
Writer remb(uint8_t expMantissaHigh, uint16_t mantissaLow, std::initializer_list<uint32_t> ssrcs) {
    Writer w = header(15, 206, 20 + 4 * ssrcs.size());
    w.u32(1).u32(0).bytes({'R', 'E', 'M', 'B'}).u8(uint8_t(ssrcs.size())).u8(expMantissaHigh).u16(mantissaLow);
    for (uint32_t s : ssrcs) w.u32(s);
    return w;
}

// Hands the packet over as a control message, the way a track's handler chain would, with no send
// callback. The size check holds the reader to observing: the message must still be in the list
// afterwards, neither taken out nor joined by another.
void feed(RtcpReader& reader, const Writer& w) {
    rtc::binary data;
    for (uint8_t v : w.b) data.push_back(std::byte{v});
    rtc::message_vector messages{rtc::make_message(std::move(data), rtc::Message::Control)};
    reader.incoming(messages, nullptr);
    EXPECT_EQ(messages.size(), 1u);
}

// The NTP time whose middle 32 bits are `middle`.
uint64_t ntpWithMiddle(uint32_t middle) { return uint64_t(middle) << 16; }

} // namespace

// The block about the other stream comes first, so a reader that simply took the first block would
// report a fraction of 99. 70000 does not fit in 16 bits, which shows that the sequence is read at
// its full width.
TEST(RtcpReader, ReadsOnlyTheBlockAboutOurStream) {
    // The middle 32 bits of an NTP time are seconds in 16.16 fixed point: now is 16 s, the last SR
    // was at 15 s, and the viewer held it for half a second.
    RtcpReader reader(kOurs, [] { return ntpWithMiddle(0x00100000); });
    feed(reader, receiverReport({block(kOther, 99, 500, 9, 9, 9, 9),
                                 block(kOurs, 25, 0x000102, 70000, 321, 0x000F0000, 0x00008000)}));
    const auto s = reader.snapshot();
    EXPECT_TRUE(s.hasReport);
    EXPECT_EQ(s.reportCount, 1u);
    EXPECT_EQ(s.fractionLost, 25);
    EXPECT_EQ(s.cumulativeLost, 0x102);
    EXPECT_EQ(s.extendedHighestSequence, 70000u);
    EXPECT_EQ(s.jitter, 321u);
    EXPECT_EQ(s.lastSr, 0x000F0000u);
    EXPECT_EQ(s.delaySinceLastSr, 0x00008000u);
    // 0x100000 - 0xF0000 - 0x8000 = 0x8000, half a second.
    ASSERT_TRUE(s.hasRoundTrip);
    EXPECT_DOUBLE_EQ(s.roundTripMs, 500.0);
}

// Blocks start at byte 28 here, not at byte 8 as in a receiver report: the five zero words are the
// sender info. Read at the wrong offset, the block's SSRC would be 0 and nothing would match.
TEST(RtcpReader, SenderReportBlocksStartAfterSenderInfo) {
    RtcpReader reader(kOurs, [] { return uint64_t(0); });
    Writer sr = header(1, 200, 28 + 24);
    sr.u32(0xABCDEF01).u32(0).u32(0).u32(0).u32(0).u32(0);
    // Bit 23 is the sign. Taken as unsigned, this would be a loss of 8388613 packets.
    sr.append(block(kOurs, 1, 0x800005, 42, 0, 0, 0)); // negative cumulative loss reads as 0
    feed(reader, sr);
    const auto s = reader.snapshot();
    ASSERT_TRUE(s.hasReport);
    EXPECT_EQ(s.fractionLost, 1);
    EXPECT_EQ(s.cumulativeLost, 0);
    EXPECT_EQ(s.extendedHighestSequence, 42u);
    EXPECT_FALSE(s.hasRoundTrip); // last SR 0: no measurement
}

TEST(RtcpReader, BadVersionStopsTheWalkButKeepsWhatCameBefore) {
    RtcpReader reader(kOurs);
    Writer compound = receiverReport({block(kOurs, 7, 3, 100, 0, 0, 0)});
    // The full mask makes a wrongly accepted item obvious: it would add 17 packets, not just one.
    Writer broken = nack(kOurs, {{5, 0xFFFF}});
    // Only the two version bits change; the format in the low five bits stays 1, so nothing else
    // gives a reason to refuse the packet.
    broken.b[0] = 0x41; // version 1
    compound.append(broken);
    feed(reader, compound);
    const auto s = reader.snapshot();
    EXPECT_TRUE(s.hasReport);
    EXPECT_EQ(s.fractionLost, 7);
    EXPECT_EQ(s.nackedPackets, 0u);

    // A length running past the end stops the walk as well.
    Writer longer = nack(kOurs, {{5, 0}});
    // A length field of 40 claims 41 words, 164 bytes, while the packet has 16.
    longer.b[3] = 40;
    feed(reader, longer);
    EXPECT_EQ(reader.snapshot().nackedPackets, 0u);
}

TEST(RtcpReader, NackItemsCountPacketIdAndMaskBits) {
    RtcpReader reader(kOurs);
    // Mask 0x0003 adds packets 11 and 12 to packet 10; the second item reports packet 40 alone.
    // The count adds up over the reader's life, which is why the feed about the other stream must
    // leave it at 4.
    feed(reader, nack(kOurs, {{10, 0x0003}, {40, 0}}));
    EXPECT_EQ(reader.snapshot().nackedPackets, 4u); // 1 + 2, then 1
    feed(reader, nack(kOther, {{10, 0xFFFF}}));     // about another stream
    EXPECT_EQ(reader.snapshot().nackedPackets, 4u);
    // A NACK alone does not count as a report, even when it is about our stream.
    EXPECT_FALSE(reader.snapshot().hasReport);
}

TEST(RtcpReader, RembValuesAndSsrcFilter) {
    struct Case {
        uint8_t expMantissaHigh;
        uint16_t mantissaLow;
        std::initializer_list<uint32_t> ssrcs;
        bool applies;
        int64_t expected;
    };
    // The fourth row is the largest value that fits: 17 mantissa bits shifted by 46 fill the 63
    // bits of a positive int64_t. In the third, 1 << 47 would fit too, yet -1 is expected: the
    // exponent is refused before the product itself overflows.
    const Case cases[] = {
        {0x14, 0x0271, {kOurs}, true, int64_t(0x0271) << 5},   // exponent 5
        {0x15, 0x0000, {}, true, int64_t(0x10000) << 5},       // no SSRC list applies to all
        {0xBC, 0x0001, {kOurs}, true, -1},                     // exponent 47: overflow
        {0xB9, 0xFFFF, {kOther, kOurs}, true, int64_t(0x1FFFF) << 46}, // exponent 46 still fits
        {0x04, 0x0001, {kOther}, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.expMantissaHigh));
        // A new reader for each case, so that a value from the row before can't pass for this
        // one's.
        RtcpReader reader(kOurs);
        feed(reader, remb(c.expMantissaHigh, c.mantissaLow, c.ssrcs));
        const auto s = reader.snapshot();
        EXPECT_EQ(s.hasRemb, c.applies);
        if (c.applies) {
            EXPECT_EQ(s.remb, c.expected);
        }
    }
}

TEST(RtcpReader, RoundTripOverTenSecondsIsIgnoredAndKeepsThePrevious) {
    uint32_t middle = 0x00100000;
    // The clock reads `middle` by reference, so assigning to it moves time for the reader. With a
    // delay of 0, the round trip is simply `middle` - 0x000F0000.
    RtcpReader reader(kOurs, [&] { return ntpWithMiddle(middle); });
    feed(reader, receiverReport({block(kOurs, 0, 0, 1, 0, 0x000F0000, 0)})); // 1 s
    ASSERT_TRUE(reader.snapshot().hasRoundTrip);
    EXPECT_DOUBLE_EQ(reader.snapshot().roundTripMs, 1000.0);

    // 0xA0000 is 10 s in 16.16 fixed point, and the extra 1 is 1/65536 s: the smallest step past
    // the limit.
    middle = 0x000F0000 + 0xA0001; // just over 10 s
    feed(reader, receiverReport({block(kOurs, 0, 0, 2, 0, 0x000F0000, 0)}));
    auto s = reader.snapshot();
    EXPECT_DOUBLE_EQ(s.roundTripMs, 1000.0);
    EXPECT_EQ(s.reportCount, 2u); // the report itself still counts
    EXPECT_EQ(s.extendedHighestSequence, 2u);

    middle = 0x000F0000 + 0xA0000; // exactly 10 s is still valid
    feed(reader, receiverReport({block(kOurs, 0, 0, 3, 0, 0x000F0000, 0)}));
    EXPECT_DOUBLE_EQ(reader.snapshot().roundTripMs, 10000.0);
}

TEST(RtcpReader, IgnoresNonControlMessages) {
    RtcpReader reader(kOurs);
    // As a control message these bytes would count one packet. feed always makes control messages,
    // so the message is built by hand here, with only its type changed.
    Writer w = nack(kOurs, {{1, 0}});
    rtc::binary data;
    for (uint8_t v : w.b) data.push_back(std::byte{v});
    rtc::message_vector messages{rtc::make_message(std::move(data), rtc::Message::Binary)};
    reader.incoming(messages, nullptr);
    EXPECT_EQ(reader.snapshot().nackedPackets, 0u);
}

namespace {

// A transport feedback packet: the header, the status chunks as given, the arrival
// deltas as raw bytes, padded to whole words.
Writer transportFeedback(uint16_t base, uint16_t count, uint32_t reference24, uint8_t feedbackCount,
                         std::initializer_list<uint16_t> chunks, std::initializer_list<uint8_t> deltas) {
    // The body is built first because the header needs its padded size. Sixteen fixed bytes, one
    // chunk and three one-byte deltas make 21, padded to 24; with the header that is 28 bytes, a
    // length field of 6.
    Writer body;
    body.u32(1).u32(kOurs).u16(base).u16(count);
    body.u8(uint8_t(reference24 >> 16)).u8(uint8_t(reference24 >> 8)).u8(uint8_t(reference24)).u8(feedbackCount);
    for (uint16_t c : chunks) body.u16(c);
    body.bytes(deltas);
    while (body.b.size() % 4) body.u8(0);
    Writer w = header(15, 205, 4 + body.b.size());
    return w.append(body);
}

struct Parsed {
    bool ok;
    tz::TransportFeedbackHeader header;
    std::vector<tz::FeedbackPacket> packets;
};

// The list starts with one entry that is taken off again afterwards, so callers see just what the
// parser appended. This relies on the parser adding to the end and leaving earlier entries in
// place, also when it fails.
Parsed parse(const Writer& w) {
    Parsed p{};
    p.packets.push_back({7, true, 7}); // what was there before stays
    p.ok = tz::parseTransportFeedback(w.b.data(), w.b.size(), p.header, p.packets);
    p.packets.erase(p.packets.begin());
    return p;
}

} // namespace

// Each packet's status comes from run-length or vector chunks; the arrivals of those that
// arrived add up their deltas (a quarter millisecond each, small ones unsigned in a byte,
// large ones signed in two) from the reference time (64 ms units, signed).
TEST(TransportFeedback, StatusChunksAndArrivalDeltas) {
    struct Expect {
        uint16_t sequence;
        bool received;
        // Compared only for packets that arrived; the 0 of a lost one is a filler.
        int64_t arrivalUs;
    };
    // First case: 0x2003 is a run of three small deltas; the reference is 2 × 64 ms = 128000 µs,
    // and deltas 4, 8 and 0 add 1000, 2000 and 0 µs. In the second, the shift by 6 puts four
    // two-bit symbols at the top of the chunk's 14 bits, and 0xFFF8 is -8, so the arrival goes
    // back from 74000 to 72000 µs.
    struct Case {
        const char* what;
        Writer packet;
        int64_t referenceUs;
        std::vector<Expect> packets;
    } cases[] = {
        {"a run of three small deltas",
         transportFeedback(100, 3, 2, 0, {0x2003}, {4, 8, 0}), 128000,
         {{100, true, 129000}, {101, true, 131000}, {102, true, 131000}}},
        {"two-bit symbols: small, lost, large negative, small; sequence numbers wrap",
         transportFeedback(65534, 4, 1, 0, {uint16_t(0xC000 | 0b01'00'10'01 << 6)}, {40, 0xFF, 0xF8, 4}), 64000,
         {{65534, true, 74000}, {65535, false, 0}, {0, true, 72000}, {1, true, 73000}}},
        {"one-bit symbols beyond the count are left out",
         transportFeedback(5, 3, 0, 0, {uint16_t(0x8000 | 0b10100000000000)}, {1, 2}), 0,
         {{5, true, 250}, {6, false, 0}, {7, true, 750}}},
        {"a run of losses needs no deltas; a negative reference time",
         transportFeedback(9, 2, 0xFFFFFF, 3, {0x0002}, {}), -64000, {{9, false, 0}, {10, false, 0}}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Parsed p = parse(c.packet);
        ASSERT_TRUE(p.ok);
        EXPECT_EQ(p.header.referenceUs, c.referenceUs);
        // Must stop the test on a mismatch, since the loop below indexes both lists by the same i.
        ASSERT_EQ(p.packets.size(), c.packets.size());
        for (size_t i = 0; i < c.packets.size(); ++i) {
            EXPECT_EQ(p.packets[i].sequence, c.packets[i].sequence) << i;
            EXPECT_EQ(p.packets[i].received, c.packets[i].received) << i;
            if (c.packets[i].received) {
                EXPECT_EQ(p.packets[i].arrivalUs, c.packets[i].arrivalUs) << i;
            }
        }
    }
}

// A malformed feedback yields nothing, and what the list held before stays.
TEST(TransportFeedback, MalformedFeedbackYieldsNothing) {
    // Padding can look like data, so the short cases stay short even with it: the single delta
    // gains one zero byte, two where three are due. 0x6001 is a run of one with status 3. The
    // three 0x1FFF chunks cover 24573 packets, more than the 20000 claimed, so that case has
    // enough chunks and fails on the count itself.
    struct Case {
        const char* what;
        Writer packet;
    } cases[] = {
        {"deltas missing", transportFeedback(1, 3, 0, 0, {0x2003}, {4})},
        {"chunks missing", transportFeedback(1, 20, 0, 0, {0x2003}, {})},
        {"a reserved status", transportFeedback(1, 1, 0, 0, {0x6001}, {4, 4})},
        {"more packets than any feedback reports", transportFeedback(1, 20000, 0, 0, {0x1FFF, 0x1FFF, 0x1FFF}, {})},
        {"one more than a feedback may report",
         transportFeedback(1, uint16_t(tz::kMaxFeedbackStatuses + 1), 0, 0, {uint16_t(tz::kMaxFeedbackStatuses + 1)}, {})},
        {"shorter than its header", header(15, 205, 16).u32(1).u32(kOurs).u32(0)},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Parsed p = parse(c.packet);
        EXPECT_FALSE(p.ok);
        EXPECT_TRUE(p.packets.empty());
    }
}

// A feedback in a compound reaches the estimate, which then follows it alone.
TEST(RtcpReader, TransportFeedbackReachesTheEstimate) {
    tz::ManualClock clock;
    auto estimator = std::make_shared<tz::RateEstimator>(clock, 4000);
    for (uint16_t i = 0; i < 3; ++i) estimator->sentPackets()->onSent(uint16_t(500 + i), 9000, 1200, clock.ticksNow());
    RtcpReader reader(kOurs);
    reader.setEstimator(estimator);
    // The receiver report goes first, so the reader has to walk on past it to the feedback; the
    // checks below want both from the one message.
    Writer compound = receiverReport({block(kOurs, 0, 0, 100, 0, 0, 0)});
    compound.append(transportFeedback(1, 3, 0, 0, {0x2003}, {4, 8, 8}));
    feed(reader, compound);
    EXPECT_EQ(reader.snapshot().transportFeedbacks, 1u);
    EXPECT_TRUE(reader.snapshot().hasReport);
    EXPECT_TRUE(estimator->snapshot().transportFeedback);
}

namespace {

// The 24-byte feedback of a hostile viewer: 16,382 packets in two run-length chunks.
Writer hostileFeedback() {
    // Consistent in itself: two runs of 8191 add up to the 16,382 packets it claims, so it is the
    // bound that refuses it and not a malformed chunk.
    Writer w;
    w.bytes({0x8f, 0xcd, 0x00, 0x05, 0x00, 0x00, 0x00, 0x01, 0x11, 0x22, 0x33, 0x44, 0x00, 0x01, 0x3f, 0xfe, 0x00,
             0x00, 0x00, 0x00, 0x1f, 0xff, 0x1f, 0xff});
    return w;
}

// A feedback of `count` packets, all lost (one run-length chunk).
Writer lostRun(uint16_t base, uint16_t count) { return transportFeedback(base, count, 0, 0, {count}, {}); }

} // namespace

// What one feedback, and one compound, may report is bounded: past a bound the feedback
// is left out whole, while what else the compound says still counts.
TEST(RtcpReader, FeedbackOverTheBoundsIsLeftOutWhole) {
    struct Case {
        const char* what;
        std::vector<Writer> packets;
        // Expected counters after the whole compound: feedbacks taken in, and feedbacks left out
        // for passing a bound.
        uint64_t read, overLimit;
    } cases[] = {
        {"one feedback at the bound", {lostRun(1, RtcpReader::kMaxFeedbackStatuses)}, 1, 0},
        {"one feedback over it", {lostRun(1, RtcpReader::kMaxFeedbackStatuses + 1)}, 0, 1},
        {"the compound full, then one more packet",
         {lostRun(1, RtcpReader::kMaxFeedbackStatuses), lostRun(5000, RtcpReader::kMaxFeedbackStatuses),
          lostRun(10000, 1)},
         2, 1},
        {"a receiver report after a feedback left out",
         {hostileFeedback(), receiverReport({block(kOurs, 10, 5, 900, 0, 0, 0)})}, 0, 1},
    };
    // The third case fills a compound with exactly two full feedbacks. With another ratio its
    // last, single packet would no longer be the one that crosses the bound.
    static_assert(2 * RtcpReader::kMaxFeedbackStatuses == RtcpReader::kMaxCompoundStatuses);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RtcpReader reader(kOurs);
        Writer compound;
        for (const Writer& w : c.packets) compound.append(w);
        feed(reader, compound);
        EXPECT_EQ(reader.snapshot().transportFeedbacks, c.read);
        EXPECT_EQ(reader.snapshot().feedbacksOverLimit, c.overLimit);
    }
    RtcpReader reader(kOurs);
    // Repeats the last case to look at the report itself, which the counters don't show. append
    // returns a reference to the temporary writer, which lives until this call ends.
    feed(reader, hostileFeedback().append(receiverReport({block(kOurs, 10, 5, 900, 0, 0, 0)})));
    EXPECT_TRUE(reader.snapshot().hasReport);
    EXPECT_EQ(reader.snapshot().extendedHighestSequence, 900u);
}

// The compound of the hostile viewer, a whole datagram of its 24 bytes: nothing of it
// reaches the estimate, and its viewer's log gets one line a minute however often it
// comes; another viewer's line is its own.
TEST(RtcpReader, HostileFeedbackLogsOncePerViewerPerMinute) {
    tz::ManualClock clock;
    tz::test::LogCapture log;
    auto estimator = std::make_shared<tz::RateEstimator>(clock, 4000);
    RtcpReader reader(kOurs), other(kOurs);
    reader.setEstimator(estimator);
    reader.setLogName("v1", clock);
    other.setLogName("v2", clock);
    Writer compound;
    while (compound.b.size() + 24 <= 65496) compound.append(hostileFeedback());
    // 65496 / 24 = 2729 copies, with no remainder.
    const size_t copies = compound.b.size() / 24;
    // Counts lines by their beginning alone, because the numbers after it change from line to
    // line. rfind with position 0 matches only at the start.
    auto linesOf = [&](const std::string& id) {
        size_t n = 0;
        for (const auto& line : log.lines())
            if (line.rfind("Peer " + id + ": retorno de transporte acima do limite descartado", 0) == 0) ++n;
        return n;
    };
    feed(reader, compound);
    // Every copy is counted, although the log gets a single line for them.
    EXPECT_EQ(reader.snapshot().feedbacksOverLimit, copies);
    EXPECT_FALSE(estimator->snapshot().transportFeedback);
    // The line is written at the first feedback left out, so it says 1; the other copies of this
    // compound wait for the next line.
    EXPECT_TRUE(log.has("Peer v1: retorno de transporte acima do limite descartado (16382 pacotes relatados; "
                        "limites: 4096 por retorno, 8192 por RTCP composto; 1 desde a última linha)"));
    // One second short of a minute since v1's line: its second compound must stay silent, while v2
    // gets its first line at the same moment.
    clock.advanceMs(59000);
    feed(reader, compound);
    feed(other, hostileFeedback());
    EXPECT_EQ(linesOf("v1"), 1u);
    EXPECT_EQ(linesOf("v2"), 1u);
    // Exactly 60 s after the first line, which is already enough for the next one.
    clock.advanceMs(1000);
    feed(reader, hostileFeedback());
    EXPECT_EQ(linesOf("v1"), 2u);
    // The second line sums up what came since the first: 2728 left from the first compound, 2729
    // from the second and this last one, 5458 in all, or 2 × 2729.
    EXPECT_TRUE(log.has("Peer v1: retorno de transporte acima do limite descartado (16382 pacotes relatados; "
                        "limites: 4096 por retorno, 8192 por RTCP composto; " +
                        std::to_string(2 * copies) + " desde a última linha)"));
}
