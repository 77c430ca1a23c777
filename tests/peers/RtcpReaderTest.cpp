// The viewer's reports as the reader sees them, byte by byte.
#include "peers/RtcpReader.h"

#include <gtest/gtest.h>

#include <initializer_list>

using tz::RtcpReader;

namespace {

constexpr uint32_t kOurs = 0x11223344;
constexpr uint32_t kOther = 0x55667788;

// Builds packets in network byte order: u16 and u32 split down to u8, high byte first. Each call
// returns the writer itself, so fields chain in wire order.
struct Writer {
    std::vector<uint8_t> b;
    Writer& u8(uint8_t v) {
        b.push_back(v);
        return *this;
    }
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

// RTCP stores the length in 32-bit words minus one, so totalBytes must include these 4 bytes and
// be a multiple of 4: 32 bytes give 7. The count shares its byte with version 2 (0x80) and must
// stay below 32.
Writer header(uint8_t count, uint8_t type, size_t totalBytes) {
    return Writer{}.u8(uint8_t(0x80 | count)).u8(type).u16(uint16_t(totalBytes / 4 - 1));
}

// One report block, always 24 bytes. The loss count has only 24 bits on the wire, so the top byte
// of lost24 is dropped.
Writer block(uint32_t ssrc, uint8_t fraction, uint32_t lost24, uint32_t seq, uint32_t jitter, uint32_t lsr,
             uint32_t dlsr) {
    return Writer{}.u32(ssrc).u8(fraction).u8(uint8_t(lost24 >> 16)).u8(uint8_t(lost24 >> 8)).u8(uint8_t(lost24))
        .u32(seq).u32(jitter).u32(lsr).u32(dlsr);
}

Writer receiverReport(std::initializer_list<Writer> blocks) {
    Writer w = header(uint8_t(blocks.size()), 201, 8 + 24 * blocks.size());
    w.u32(0xABCDEF01);
    for (const Writer& b : blocks) w.append(b);
    return w;
}

// The fixed 12 bytes are the header, the sender's SSRC and the media SSRC; each item adds 4, a
// packet id and a mask of the 16 packets after it.
Writer nack(uint32_t media, std::initializer_list<std::pair<uint16_t, uint16_t>> items) {
    Writer w = header(1, 205, 12 + 4 * items.size());
    w.u32(1).u32(media);
    for (auto [pid, blp] : items) w.u16(pid).u16(blp);
    return w;
}

// expMantissaHigh packs the 6-bit exponent above the top two bits of an 18-bit mantissa: 0x15 is
// exponent 5 with mantissa bit 16 set.
Writer remb(uint8_t expMantissaHigh, uint16_t mantissaLow, std::initializer_list<uint32_t> ssrcs) {
    Writer w = header(15, 206, 20 + 4 * ssrcs.size());
    w.u32(1).u32(0).bytes({'R', 'E', 'M', 'B'}).u8(uint8_t(ssrcs.size())).u8(expMantissaHigh).u16(mantissaLow);
    for (uint32_t s : ssrcs) w.u32(s);
    return w;
}

// The size check holds for every test here: the reader only observes, and must leave the message
// in the batch.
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

TEST(RtcpReader, ReadsOnlyTheBlockAboutOurStream) {
    RtcpReader reader(kOurs, [] { return ntpWithMiddle(0x00100000); });
    // The other stream's block comes first with different values, so taking the first block, or
    // mixing the two, fails below.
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

TEST(RtcpReader, SenderReportBlocksStartAfterSenderInfo) {
    RtcpReader reader(kOurs, [] { return uint64_t(0); });
    // 28 bytes precede the first block: the header, the sender's SSRC and five words of sender
    // info, zero here.
    Writer sr = header(1, 200, 28 + 24);
    sr.u32(0xABCDEF01).u32(0).u32(0).u32(0).u32(0).u32(0);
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
    Writer broken = nack(kOurs, {{5, 0xFFFF}});
    broken.b[0] = 0x41; // version 1
    compound.append(broken);
    feed(reader, compound);
    const auto s = reader.snapshot();
    EXPECT_TRUE(s.hasReport);
    EXPECT_EQ(s.fractionLost, 7);
    EXPECT_EQ(s.nackedPackets, 0u);

    // A length running past the end stops the walk as well.
    Writer longer = nack(kOurs, {{5, 0}});
    // The low length byte now claims 41 words, 164 bytes, in a message of 16.
    longer.b[3] = 40;
    feed(reader, longer);
    EXPECT_EQ(reader.snapshot().nackedPackets, 0u);
}

TEST(RtcpReader, NackItemsCountPacketIdAndMaskBits) {
    RtcpReader reader(kOurs);
    feed(reader, nack(kOurs, {{10, 0x0003}, {40, 0}}));
    EXPECT_EQ(reader.snapshot().nackedPackets, 4u); // 1 + 2, then 1
    feed(reader, nack(kOther, {{10, 0xFFFF}}));     // about another stream
    EXPECT_EQ(reader.snapshot().nackedPackets, 4u);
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
    // The bitrate is mantissa << exponent in an int64_t. A 17-bit mantissa shifted by 46 fills
    // exactly 63 bits; exponent 47 is expected to give -1 even with mantissa 1, so the exponent
    // alone decides.
    const Case cases[] = {
        {0x14, 0x0271, {kOurs}, true, int64_t(0x0271) << 5},   // exponent 5
        {0x15, 0x0000, {}, true, int64_t(0x10000) << 5},       // no SSRC list applies to all
        {0xBC, 0x0001, {kOurs}, true, -1},                     // exponent 47: overflow
        {0xB9, 0xFFFF, {kOther, kOurs}, true, int64_t(0x1FFFF) << 46}, // exponent 46 still fits
        {0x04, 0x0001, {kOther}, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.expMantissaHigh));
        // A fresh reader for each case, or hasRemb from an earlier one would hide that the last is
        // filtered out.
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
    // The clock reads middle by reference, so assigning to it moves time between reports. Units
    // are 1/65536 s: 0x100000 - 0xF0000 = 0x10000, one second.
    RtcpReader reader(kOurs, [&] { return ntpWithMiddle(middle); });
    feed(reader, receiverReport({block(kOurs, 0, 0, 1, 0, 0x000F0000, 0)})); // 1 s
    ASSERT_TRUE(reader.snapshot().hasRoundTrip);
    EXPECT_DOUBLE_EQ(reader.snapshot().roundTripMs, 1000.0);

    // 0xA0000 is 10 * 65536, so this exceeds the limit by a single unit, about 15 microseconds.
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
    Writer w = nack(kOurs, {{1, 0}});
    rtc::binary data;
    for (uint8_t v : w.b) data.push_back(std::byte{v});
    // The bytes are a valid NACK for our stream that would count one packet; only the message type
    // keeps it out.
    rtc::message_vector messages{rtc::make_message(std::move(data), rtc::Message::Binary)};
    reader.incoming(messages, nullptr);
    EXPECT_EQ(reader.snapshot().nackedPackets, 0u);
}
