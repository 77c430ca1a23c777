// Byte-level checks of the H.264, AV1 and audio packetizers.
#include "messagepool.hpp"

#include <rtc/rtc.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <map>
#include <set>

using namespace rtc;

namespace {

// Takes ints so that tests can write plain literals; the cast through uint8_t keeps the low eight
// bits, so 0x165 would come out as 0x65.
binary bytes(std::initializer_list<int> values) {
    binary out;
    for (int v : values) out.push_back(byte(uint8_t(v)));
    return out;
}

// Gives first, fill, fill and so on. With size 0 the result is empty and first is ignored, which
// is what the check before the write is for.
binary filled(size_t size, uint8_t first, uint8_t fill) {
    binary out(size, byte{fill});
    if (size) out[0] = byte{first};
    return out;
}

void append(binary& out, const binary& more) { out.insert(out.end(), more.begin(), more.end()); }

// Wraps the data as one encoded frame, the input a packetizer expects. Payload type 0 does not tie
// the frame to a codec: the tests leave it at 0 with configs set to 96, 97, 45 and 111 and still
// get packets.
message_vector frame(binary data, uint32_t timestamp, uint8_t payloadType = 0) {
    auto info = std::make_shared<FrameInfo>(timestamp);
    info->payloadType = payloadType;
    return {make_message(std::move(data), info)};
}

// A view into the message's own buffer, not a copy. The message must hold at least a full RTP
// header and must outlive the reference.
const RtpHeader& header(const message_ptr& m) { return *reinterpret_cast<const RtpHeader*>(m->data()); }

// Copies everything after the header, so the result stays valid once the message is released or
// recycled. The playout-delay test cuts its extended packets at fixed offsets instead.
binary payloadOf(const message_ptr& m) {
    return binary(m->begin() + ptrdiff_t(header(m).getSize()), m->end());
}

// The index is not checked; callers must know that the buffer is long enough.
uint8_t at(const binary& b, size_t i) { return std::to_integer<uint8_t>(b[i]); }

// A fresh config per call keeps sequence numbers and timestamps from leaking between tests. Tests
// that need shared state pass one config to several packetizers.
auto makeConfig(uint8_t pt = 96) { return std::make_shared<RtpPacketizationConfig>(0x11223344, "c", pt, 90000); }

} // namespace

TEST(RtpPacketizer, HeaderCarriesConfigStateAndFrameTimestamp) {
    auto config = makeConfig(97);
    // The highest 16-bit value, so the second packet of the frame has to wrap to 0 and the config
    // is left at 1, the next number to use.
    config->sequenceNumber = 65535;
    H264RtpPacketizer packetizer(NalUnit::Separator::StartSequence, config);
    // Two NAL units, 65 01 02 behind a 4-byte start code and 41 03 behind a 3-byte one. Both are
    // small enough for a packet of their own, which gives the two messages checked below.
    auto messages = frame(bytes({0, 0, 0, 1, 0x65, 1, 2, 0, 0, 1, 0x41, 3}), 0x10);
    packetizer.outgoing(messages, nullptr);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(header(messages[0]).version(), 2);
    EXPECT_EQ(header(messages[0]).payloadType(), 97);
    EXPECT_EQ(header(messages[0]).seqNumber(), 65535);
    EXPECT_EQ(header(messages[1]).seqNumber(), 0);
    EXPECT_EQ(header(messages[0]).timestamp(), 0x10u);
    EXPECT_EQ(header(messages[1]).timestamp(), 0x10u);
    EXPECT_EQ(header(messages[0]).ssrc(), 0x11223344u);
    // Both packets belong to one frame, so they share its timestamp and only the last carries the
    // marker.
    EXPECT_FALSE(header(messages[0]).marker());
    EXPECT_TRUE(header(messages[1]).marker());
    EXPECT_EQ(messages[0]->type, Message::Binary);
    EXPECT_EQ(config->timestamp, 0x10u);
    EXPECT_EQ(config->sequenceNumber, 1);
}

TEST(RtpPacketizer, SkipsFrameForAnotherPayloadTypeAndPassesControl) {
    auto config = makeConfig(96);
    H264RtpPacketizer packetizer(NalUnit::Separator::StartSequence, config);
    // The start value is read, not assumed, because this test doesn't set it.
    const uint16_t seq = config->sequenceNumber;
    // Frame type 45 against config type 96: this frame must vanish from the vector without using
    // up a sequence number.
    auto messages = frame(bytes({0, 0, 1, 0x65, 1}), 10, 45);
    auto control = make_message(bytes({0x80, 200, 0, 0}), Message::Control);
    messages.push_back(control);
    auto own = frame(bytes({0, 0, 1, 0x41, 2}), 20, 96);
    messages.push_back(own.front());
    packetizer.outgoing(messages, nullptr);
    ASSERT_EQ(messages.size(), 2u);
    // Compares pointers, not contents: the control message must come through as the same object,
    // in its place ahead of the later frame's packet.
    EXPECT_EQ(messages[0], control);
    EXPECT_EQ(header(messages[1]).seqNumber(), seq);
    // The sum is an int, so without the cast a start value of 65535 would be compared as 65536
    // instead of 0.
    EXPECT_EQ(config->sequenceNumber, uint16_t(seq + 1));
}

// NAL unit size -> expected packets (sizes of the RTP payloads) with maxFragmentSize 1200.
TEST(H264RtpPacketizer, FuaBoundaries) {
    struct Case {
        size_t nalSize;
        std::vector<size_t> payloadSizes;
    };
    // FU-A drops the NAL header byte and puts 2 bytes before each fragment, leaving 1198 bytes of
    // a 1200-byte payload. In the last row 2398 - 1 = 2397 = 1198 + 1198 + 1, so the third payload
    // is 1 + 2 = 3 bytes.
    const Case cases[] = {
        {1200, {1200}},            // fits alone exactly
        {1201, {1200, 4}},         // 1200 bytes after the NAL header: 1198 + 2, each behind 2 FU bytes
        {2397, {1200, 1200}},      // 2396 = 2 x 1198
        {2398, {1200, 1200, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nalSize);
        auto config = makeConfig();
        H264RtpPacketizer packetizer(NalUnit::Separator::StartSequence, config, 1200);
        binary data = bytes({0, 0, 0, 1});
        binary nal = filled(c.nalSize, 0x65, 0xAB); // NRI 3, type 5
        // A last byte unlike the filler makes the comparison at the end notice a tail that was cut
        // off or swapped, which a run of equal bytes would hide.
        nal[c.nalSize - 1] = byte{0x77};
        append(data, nal);
        auto messages = frame(data, 0);
        packetizer.outgoing(messages, nullptr);
        ASSERT_EQ(messages.size(), c.payloadSizes.size());
        binary rebuilt;
        for (size_t i = 0; i < messages.size(); ++i) {
            const binary p = payloadOf(messages[i]);
            EXPECT_EQ(p.size(), c.payloadSizes[i]);
            EXPECT_EQ(header(messages[i]).marker(), i + 1 == messages.size());
            // A NAL unit that fits is sent as it stands, without FU bytes, so the payload is
            // already the whole unit and the fragment checks don't apply.
            if (messages.size() == 1) {
                rebuilt = p;
                continue;
            }
            EXPECT_EQ(at(p, 0), 0x60 | 28);                      // F, NRI of the NAL, type FU-A
            EXPECT_EQ(at(p, 1) & 0x80, i == 0 ? 0x80 : 0);       // S
            EXPECT_EQ(at(p, 1) & 0x40, i + 1 == messages.size() ? 0x40 : 0); // E
            EXPECT_EQ(at(p, 1) & 0x1F, 5);
            // The NAL header itself isn't sent in FU-A. Its top three bits come from the first
            // byte and its type from the second: 0x7C & 0xE0 = 0x60, and 0x60 | 5 gives back 0x65.
            // Done for the first fragment only, or the header would be repeated.
            if (i == 0) rebuilt.push_back(byte{uint8_t((at(p, 0) & 0xE0) | (at(p, 1) & 0x1F))});
            rebuilt.insert(rebuilt.end(), p.begin() + 2, p.end());
        }
        EXPECT_EQ(rebuilt, nal);
    }
}

TEST(H264RtpPacketizer, SplitsThreeAndFourByteStartCodes) {
    // A 4-byte code, a 3-byte code, then a 4-byte code right after a NAL: the zero
    // before 00 00 01 belongs to the start code.
    binary data = bytes({0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xCE, 0, 0, 0, 1, 0x65, 0x88, 0x84});
    const std::vector<binary> expected = {bytes({0x67, 0x42}), bytes({0x68, 0xCE}), bytes({0x65, 0x88, 0x84})};

    auto config = makeConfig();
    H264RtpPacketizer packetizer(NalUnit::Separator::StartSequence, config);
    auto messages = frame(data, 0);
    packetizer.outgoing(messages, nullptr);
    ASSERT_EQ(messages.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(payloadOf(messages[i]), expected[i]);

    H264RtpPacketizer longOnly(NalUnit::Separator::LongStartSequence, config);
    // The frame has to be built again because outgoing() replaced the vector's contents with
    // packets.
    messages = frame(data, 0);
    longOnly.outgoing(messages, nullptr);
    ASSERT_EQ(messages.size(), 2u); // the 3-byte code is not a boundary
    EXPECT_EQ(payloadOf(messages[0]), bytes({0x67, 0x42, 0, 0, 1, 0x68, 0xCE}));
}

TEST(H264RtpPacketizer, LengthPrefixedUnitsAndTruncation) {
    auto config = makeConfig();
    H264RtpPacketizer packetizer(NalUnit::Separator::Length, config);
    // Here a 4-byte big-endian length stands before each unit: 2 for 67 01, 1 for 68, then 9 with
    // a single byte left.
    auto messages = frame(bytes({0, 0, 0, 2, 0x67, 1, 0, 0, 0, 1, 0x68, 0, 0, 0, 9, 0x65}), 0);
    packetizer.outgoing(messages, nullptr);
    ASSERT_EQ(messages.size(), 2u); // the last unit claims 9 bytes but has 1: dropped
    EXPECT_EQ(payloadOf(messages[0]), bytes({0x67, 1}));
    EXPECT_EQ(payloadOf(messages[1]), bytes({0x68}));
}

namespace {

// OBU in low-overhead format with its size field.
binary obu(uint8_t type, const binary& payload, bool withSize = true) {
    // The type sits above the three low bits and 0x02 says that a size field follows. Type 6 gives
    // 0x32 with the size and 0x30 without.
    binary out{byte{uint8_t(type << 3 | (withSize ? 0x02 : 0))}};
    if (withSize) {
        size_t v = payload.size();
        // LEB128: seven bits per byte, low bits first, with 0x80 set while more follow. 3000
        // becomes B8 17. The loop runs at least once, so an empty payload still gets its size byte
        // 0.
        do {
            uint8_t b = v & 0x7F;
            v >>= 7;
            if (v) b |= 0x80;
            out.push_back(byte{b});
        } while (v);
    }
    append(out, payload);
    return out;
}

// Reads the OBU elements back from AV1 RTP payloads; a fragment is joined with its
// continuation. Also checks the aggregation header's invariants.
struct Av1Packet {
    // Flags from the aggregation header: z says the first element continues one from the packet
    // before, y that the last element goes on in the next packet, n that a new coded video
    // sequence starts.
    bool z, y, n;
    // Number of elements when it is 1 to 3; 0 means the count isn't given and each element has a
    // length.
    int w;
    std::vector<binary> elements;
};

Av1Packet parseAv1(const binary& p) {
    Av1Packet out{};
    const uint8_t agg = at(p, 0);
    out.z = agg & 0x80;
    out.y = agg & 0x40;
    out.w = (agg >> 4) & 3;
    out.n = agg & 0x08;
    // The three low bits are reserved and must be sent as zero.
    EXPECT_EQ(agg & 0x07, 0);
    size_t pos = 1;
    while (pos < p.size()) {
        // With a nonzero count the last element has no length field and runs to the end of the
        // payload. With 0 this stays false and a length is read for each element.
        const bool last = out.w != 0 && int(out.elements.size()) + 1 == out.w;
        size_t len;
        if (last) {
            len = p.size() - pos;
        } else {
            len = 0;
            int shift = 0;
            uint8_t b;
            // The reverse of the size loop in obu(): B8 17 gives 0x38 + (0x17 << 7) = 56 + 2944 =
            // 3000.
            do {
                b = at(p, pos++);
                len |= size_t(b & 0x7F) << shift;
                shift += 7;
            } while (b & 0x80);
        }
        EXPECT_LE(pos + len, p.size());
        out.elements.emplace_back(p.begin() + ptrdiff_t(pos), p.begin() + ptrdiff_t(pos + len));
        pos += len;
    }
    if (out.w != 0) {
        EXPECT_EQ(int(out.elements.size()), out.w);
    }
    return out;
}

} // namespace

TEST(AV1RtpPacketizer, DropsTemporalDelimiterAndSizeFieldsAndMarksNewSequence) {
    auto config = makeConfig(45);
    AV1RtpPacketizer packetizer(AV1RtpPacketizer::Packetization::TemporalUnit, config, 1200);
    const binary seqHeader = bytes({0x00, 0x00, 0x00, 0x0A});       // profile 0, not reduced
    const binary keyFrame = bytes({0x10, 0x20, 0x30});              // show_existing 0, frame_type 0
    binary tu = obu(2, {});                                           // temporal delimiter
    append(tu, obu(1, seqHeader));
    // A tile list is left out of RTP just like the temporal delimiter. Four OBUs go in and two
    // elements are expected back.
    append(tu, obu(8, bytes({1, 2})));                                // tile list
    append(tu, obu(6, keyFrame));
    auto messages = frame(tu, 0);
    packetizer.outgoing(messages, nullptr);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(header(messages[0]).payloadType(), 45);
    EXPECT_TRUE(header(messages[0]).marker());
    const Av1Packet p = parseAv1(payloadOf(messages[0]));
    EXPECT_FALSE(p.z);
    EXPECT_FALSE(p.y);
    // The sequence header comes with a key frame here, which is what sets the flag; the second
    // half repeats the header with an inter frame and expects it clear.
    EXPECT_TRUE(p.n);
    EXPECT_EQ(p.w, 2);
    ASSERT_EQ(p.elements.size(), 2u);
    // In the input this OBU starts 0A 04, type 1 with the size flag and a size of 4. In the packet
    // only 08 is left before the payload.
    binary expectedSeq{byte{1 << 3}};
    append(expectedSeq, seqHeader);
    binary expectedFrame{byte{6 << 3}};
    append(expectedFrame, keyFrame);
    EXPECT_EQ(p.elements[0], expectedSeq);   // size flag cleared, size field gone
    EXPECT_EQ(p.elements[1], expectedFrame);

    // An inter frame (frame_type 1) with a repeated sequence header starts nothing new.
    binary inter = obu(2, {});
    append(inter, obu(1, seqHeader));
    // Without a size field an OBU reaches to the end of the data, so this form only works for the
    // last one.
    append(inter, obu(6, bytes({0x30, 0x01}), false)); // last OBU without a size field
    messages = frame(inter, 3000);
    packetizer.outgoing(messages, nullptr);
    ASSERT_EQ(messages.size(), 1u);
    const Av1Packet q = parseAv1(payloadOf(messages[0]));
    EXPECT_FALSE(q.n);
    ASSERT_EQ(q.elements.size(), 2u);
    EXPECT_EQ(q.elements[1], bytes({6 << 3, 0x30, 0x01}));
}

TEST(AV1RtpPacketizer, SplitsLargeObuWithZAndYAndKeepsEveryByte) {
    auto config = makeConfig(45);
    AV1RtpPacketizer packetizer(AV1RtpPacketizer::Packetization::TemporalUnit, config, 1200);
    binary small = bytes({0x10, 1, 2, 3});
    binary big(3000);
    // The pattern repeats only after 256 bytes, so fragments that are lost, doubled or shifted by
    // a few bytes show up in the comparison.
    for (size_t i = 0; i < big.size(); ++i) big[i] = byte(uint8_t(i * 7));
    big[0] = byte{0x30};
    binary tu = obu(2, {});
    append(tu, obu(3, small)); // frame header
    append(tu, obu(4, big));   // tile group
    auto messages = frame(tu, 0);
    packetizer.outgoing(messages, nullptr);
    ASSERT_EQ(messages.size(), 3u);

    std::vector<binary> joined;
    // Whether the previous packet left an element unfinished. The next packet's z must say the
    // same, or a receiver could not join the pieces.
    bool open = false;
    for (size_t i = 0; i < messages.size(); ++i) {
        const binary payload = payloadOf(messages[i]);
        EXPECT_LE(payload.size(), 1200u);
        EXPECT_EQ(header(messages[i]).marker(), i == 2);
        const Av1Packet p = parseAv1(payload);
        EXPECT_EQ(p.z, i > 0);
        EXPECT_EQ(p.y, i < 2);
        EXPECT_FALSE(p.n);
        EXPECT_EQ(p.z, open);
        for (size_t e = 0; e < p.elements.size(); ++e) {
            // Only the first element of a packet can be a continuation; the others start a new
            // OBU.
            if (e == 0 && p.z)
                append(joined.back(), p.elements[e]);
            else
                joined.push_back(p.elements[e]);
        }
        open = p.y;
    }
    // The first packet holds the whole frame header and the start of the tile group.
    EXPECT_EQ(parseAv1(payloadOf(messages[0])).w, 2);
    EXPECT_EQ(parseAv1(payloadOf(messages[1])).w, 1);
    // Filled to the limit: 1 aggregation byte, 1 length byte and the 5-byte frame header OBU leave
    // 1193 bytes for the start of the 3001-byte tile group, which needs no length as the last
    // element.
    EXPECT_EQ(payloadOf(messages[0]).size(), 1200u);
    ASSERT_EQ(joined.size(), 2u);
    binary expectedBig{byte{4 << 3}};
    append(expectedBig, big);
    EXPECT_EQ(joined[1], expectedBig);
}

TEST(AV1RtpPacketizer, ManyObusUseLengthFieldsForAll) {
    auto config = makeConfig(45);
    AV1RtpPacketizer packetizer(AV1RtpPacketizer::Packetization::TemporalUnit, config, 1200);
    binary tu;
    // Five OBUs are more than the two-bit count can express, since it stops at 3. The packetizer
    // has to fall back to 0 and give the last element a length as well.
    for (int i = 0; i < 5; ++i) append(tu, obu(5, bytes({i, i})));
    auto messages = frame(tu, 0);
    packetizer.outgoing(messages, nullptr);
    ASSERT_EQ(messages.size(), 1u);
    const Av1Packet p = parseAv1(payloadOf(messages[0]));
    EXPECT_EQ(p.w, 0);
    ASSERT_EQ(p.elements.size(), 5u);
    EXPECT_EQ(p.elements[4], bytes({5 << 3, 4, 4}));
}

TEST(CodecSwitch, TwoPacketizersOnOneConfigKeepSequenceContinuous) {
    auto config = makeConfig(96);
    // Both packetizers hold the same config object, and the sequence number lives there. With
    // separate configs a receiver would see a jump at the codec switch.
    auto h264 = std::make_shared<H264RtpPacketizer>(NalUnit::Separator::StartSequence, config);
    auto av1 = std::make_shared<AV1RtpPacketizer>(AV1RtpPacketizer::Packetization::TemporalUnit, config);
    const uint16_t first = config->sequenceNumber;
    std::vector<uint16_t> seqs;
    std::vector<uint8_t> types;
    // The vector is taken by value, so outgoing() turns this copy into packets and the lambda then
    // notes their numbers and types in sending order.
    auto run = [&](RtpPacketizer& p, message_vector m) {
        p.outgoing(m, nullptr);
        for (auto& msg : m) {
            seqs.push_back(header(msg).seqNumber());
            types.push_back(header(msg).payloadType());
        }
    };
    run(*h264, frame(bytes({0, 0, 1, 0x65, 1, 0, 0, 1, 0x41, 2}), 0));
    // Changed after both packetizers were built: the type must be read from the config when a
    // frame is packetized, not kept from construction.
    config->payloadType = 45;
    run(*av1, frame(obu(6, bytes({0x10, 1})), 3000));
    config->payloadType = 96;
    run(*h264, frame(bytes({0, 0, 1, 0x41, 3}), 6000));
    ASSERT_EQ(seqs.size(), 4u);
    // The first frame holds two NAL units and the other two frames give one packet each, so four
    // consecutive numbers are expected; the cast lets them wrap past 65535.
    for (size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], uint16_t(first + i));
    EXPECT_EQ(types, (std::vector<uint8_t>{96, 96, 45, 96}));
}

TEST(AudioRtpPacketizer, OnePacketPerFrame) {
    auto config = std::make_shared<RtpPacketizationConfig>(7, "a", 111, 48000);
    OpusRtpPacketizer packetizer(config);
    binary opus(1500, byte{0x5A}); // larger than a video fragment: still one packet
    // 960 ticks at 48000 Hz are 20 ms, a common Opus frame length. The frame's timestamp must
    // reach the packet unchanged.
    auto messages = frame(opus, config->startTimestamp + 960);
    packetizer.outgoing(messages, nullptr);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(payloadOf(messages[0]), opus);
    EXPECT_EQ(header(messages[0]).payloadType(), 111);
    EXPECT_EQ(header(messages[0]).timestamp(), config->startTimestamp + 960);
    EXPECT_EQ(OpusRtpPacketizer::DefaultClockRate, 48000u);
}

// Packets come from a pool: a packet is reused only once nobody else holds it.
TEST(MessagePool, ReusesOnlyMessagesNobodyElseHolds) {
    impl::MessagePool pool(64);
    auto a = pool.acquire(10, Message::Binary, 5);
    auto b = pool.acquire(20, Message::Control, 6);
    EXPECT_NE(a, b);
    EXPECT_EQ(a->size(), 10u);
    EXPECT_EQ(b->type, Message::Control);
    EXPECT_EQ(b->stream, 6u);
    // Set only to be found again: if the pool handed the message out without clearing it, this
    // would still be there on the next acquire.
    a->frameInfo = std::make_shared<FrameInfo>(1);
    // A raw pointer doesn't count as a holder, so the address can be kept for comparison while the
    // message becomes free for reuse.
    Message* const first = a.get();
    a.reset();
    // b is still held: the next message is the one released, reset for its new use.
    auto c = pool.acquire(30, Message::Binary, 7);
    EXPECT_EQ(c.get(), first);
    EXPECT_EQ(c->size(), 30u);
    EXPECT_EQ(c->stream, 7u);
    EXPECT_EQ(c->frameInfo, nullptr);
    // Both held: the pool grows.
    auto d = pool.acquire(5);
    EXPECT_NE(d, b);
    EXPECT_NE(d, c);
    // The message first held by a and now by c, the one in b and the new one in d.
    EXPECT_EQ(pool.size(), 3u);
}

// A steady stream through a packetizer and the retransmission history: packets are
// recycled, but never while the history still holds them, so a NACK for any packet
// it keeps brings back that very packet with its own bytes.
TEST(RtpPacketizer, RecycledPacketsNeverOverwriteTheRetransmissionHistory) {
    auto config = makeConfig(96);
    auto packetizer = std::make_shared<H264RtpPacketizer>(NalUnit::Separator::StartSequence, config);
    auto history = std::make_shared<RtcpNackResponder>(64);
    // The history comes after the packetizer in the chain, so outgoingChain() hands it finished
    // packets, not frames.
    packetizer->addToChain(history);

    // Addresses only. An address that turns up again means that the message object was recycled.
    std::set<const Message*> seen;
    size_t reused = 0;
    std::vector<std::pair<uint16_t, uint8_t>> sent; // sequence number, frame number
    for (int f = 0; f < 100; ++f) {
        // One NAL unit of 3000 bytes: three FU-A packets, each marked with the frame number.
        binary data = bytes({0, 0, 0, 1, 0x41});
        // The 3000 bytes include the 4-byte start code and the NAL header. The frame number fills
        // all the rest, so the last byte of any fragment tells which frame it came from.
        append(data, filled(2995, uint8_t(f), uint8_t(f)));
        auto batch = frame(std::move(data), uint32_t(f) * 3000);
        packetizer->outgoingChain(batch, nullptr);
        for (const auto& packet : batch) {
            if (!seen.insert(packet.get()).second) ++reused;
            // Numbers are kept instead of the message pointers: holding the packets here would
            // stop them from being recycled, and the test would prove nothing.
            sent.emplace_back(header(packet).seqNumber(), uint8_t(f));
        }
    }
    // Without this check the test would also pass if each packet were newly allocated, and the
    // history would never be put at risk.
    EXPECT_GT(reused, 0u);
    EXPECT_LT(seen.size(), sent.size());

    // Ask for the 64 packets the history keeps.
    std::map<uint16_t, message_ptr> resent;
    for (size_t i = sent.size() - 64; i < sent.size(); ++i) {
        auto nackMessage = make_message(RtcpNack::Size(1), Message::Control);
        auto n = reinterpret_cast<RtcpNack*>(nackMessage->data());
        n->preparePacket(1, config->ssrc, 1);
        n->part(0)->setPid(sent[i].first);
        // The bitmask would ask for packets that follow the given one. Zero requests just that
        // packet, so each NACK brings back one.
        n->part(0)->setBlp(0);
        message_vector in{nackMessage};
        // Keyed by sequence number, so the size check below counts distinct packets and a packet
        // sent twice can't stand in for a missing one.
        history->incoming(in, [&](message_ptr m) { resent[header(m).seqNumber()] = m; });
    }
    ASSERT_EQ(resent.size(), 64u);
    for (size_t i = sent.size() - 64; i < sent.size(); ++i) {
        const auto& packet = resent.at(sent[i].first);
        const binary payload = payloadOf(packet);
        ASSERT_GT(payload.size(), 2u);
        // A packet overwritten while the history held it would end in the number of a later frame.
        // With 100 frames the numbers fit a byte without repeating.
        EXPECT_EQ(at(payload, payload.size() - 1), sent[i].second) << "sequence number " << sent[i].first;
    }
}

// With the playout-delay extension negotiated every packet carries it in an RFC 8285
// one-byte block, and what follows is the same payload as without it; the sender
// report's octet count leaves the block out, as it does the rest of the header.
TEST(RtpPacketizer, PlayoutDelayBlockInEveryPacketAndPayloadUnchanged) {
    struct Case {
        const char* name;
        uint8_t id;
        uint16_t min, max;
        std::vector<int> block;
    };
    // BE DE marks the one-byte form and 0, 1 is its length in 32-bit words. Next comes the id in
    // the high four bits and the data length less one in the low four, so id 14 with 3 bytes gives
    // E2. Min and max take 12 bits each: ABC and 123 pack into AB C1 23.
    const Case cases[] = {
        {"zero", 1, 0, 0, {0xBE, 0xDE, 0, 1, 0x12, 0, 0, 0}},
        {"bits", 14, 0xABC, 0x123, {0xBE, 0xDE, 0, 1, 0xE2, 0xAB, 0xC1, 0x23}},
    };
    binary h264 = bytes({0, 0, 0, 1});
    append(h264, filled(2500, 0x65, 0x5A)); // three FU-A packets
    binary av1 = obu(2, {});
    append(av1, obu(6, filled(2500, 0x10, 0x33)));
    using Make = std::function<std::unique_ptr<RtpPacketizer>(shared_ptr<RtpPacketizationConfig>)>;
    // Factories rather than finished packetizers, because each run needs its own config and a
    // packetizer bound to it.
    const std::pair<const char*, Make> packetizers[] = {
        {"H.264", [](auto c) { return std::make_unique<H264RtpPacketizer>(NalUnit::Separator::StartSequence, c, 1200); }},
        {"AV1", [](auto c) { return std::make_unique<AV1RtpPacketizer>(AV1RtpPacketizer::Packetization::TemporalUnit, c, 1200); }},
    };
    for (const auto& [codec, make] : packetizers) {
        // Converted to std::string because comparing two const char pointers would compare
        // addresses, not text.
        const binary& data = std::string(codec) == "AV1" ? av1 : h264;
        auto plainConfig = makeConfig();
        auto plain = make(plainConfig);
        message_vector expected = frame(data, 0);
        plain->outgoing(expected, nullptr);
        // At least three packets means that a first, a middle and a last fragment are all
        // compared.
        ASSERT_GE(expected.size(), 3u);
        RtcpSrReporter plainReport(plainConfig);
        // The reporter adds its report to the vector it is given. Working on a copy leaves
        // expected with media packets only, one for each packet compared below.
        message_vector plainCopy = expected;
        plainReport.outgoing(plainCopy, nullptr);
        ASSERT_EQ(plainCopy.back()->type, Message::Control);
        const uint32_t plainOctets = reinterpret_cast<const RtcpSr*>(plainCopy.back()->data())->octetCount();

        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(codec) + " " + c.name);
            auto config = makeConfig();
            config->playoutDelayId = c.id;
            config->playoutDelayMin = c.min;
            config->playoutDelayMax = c.max;
            auto packetizer = make(config);
            message_vector messages = frame(data, 0);
            packetizer->outgoing(messages, nullptr);
            // The block must not change how the frame is split. It comes on top of the fragment
            // limit, so a full packet grows from 12 + 1200 to 20 + 1200 bytes.
            ASSERT_EQ(messages.size(), expected.size());
            for (size_t i = 0; i < messages.size(); ++i) {
                const binary& m = *messages[i];
                // 12 bytes of fixed header and 8 of extension block. It has to be an ASSERT, since
                // the ranges below would run past the end of a shorter packet.
                ASSERT_GE(m.size(), 20u);
                EXPECT_TRUE(header(messages[i]).extension());
                EXPECT_EQ(header(messages[i]).marker(), i + 1 == messages.size());
                binary block;
                for (int v : c.block) block.push_back(byte(uint8_t(v)));
                EXPECT_EQ(binary(m.begin() + 12, m.begin() + 20), block) << i;
                EXPECT_EQ(binary(m.begin() + 20, m.end()), payloadOf(expected[i])) << i;
            }
            RtcpSrReporter report(config);
            report.outgoing(messages, nullptr);
            ASSERT_EQ(messages.back()->type, Message::Control);
            // For H.264 the count is 2499 bytes after the NAL header plus 3 x 2 FU bytes = 2505.
            // Counting the blocks would add 3 x 8 = 24.
            EXPECT_EQ(reinterpret_cast<const RtcpSr*>(messages.back()->data())->octetCount(), plainOctets);
        }
    }
}
