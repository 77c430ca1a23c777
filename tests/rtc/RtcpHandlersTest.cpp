// Sender report, NACK responder and picture loss handler, at the byte level.
#include <rtc/rtc.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

using namespace rtc;
using namespace std::chrono_literals;

namespace {

uint8_t at(const Message& m, size_t i) { return std::to_integer<uint8_t>(m[i]); }

message_ptr rtpPacket(uint32_t ssrc, uint16_t seq, size_t payload, uint32_t ts = 0) {
    auto m = make_message(sizeof(RtpHeader) + payload, Message::Binary, ssrc);
    auto h = reinterpret_cast<RtpHeader*>(m->data());
    h->prepareHeader();
    h->_payloadType = 96;
    h->setSeqNumber(seq);
    h->setTimestamp(ts);
    h->setSsrc(ssrc);
    return m;
}

message_ptr nack(uint32_t media, std::vector<std::pair<uint16_t, uint16_t>> items) {
    auto m = make_message(RtcpNack::Size(items.size()), Message::Control);
    auto n = reinterpret_cast<RtcpNack*>(m->data());
    n->preparePacket(1, media, items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        n->part(i)->setPid(items[i].first);
        n->part(i)->setBlp(items[i].second);
    }
    return m;
}

class SteppedSrReporter : public RtcpSrReporter {
public:
    using RtcpSrReporter::RtcpSrReporter;
    std::chrono::steady_clock::time_point t{};

protected:
    std::chrono::steady_clock::time_point now() const override { return t; }
};

} // namespace

// As libdatachannel's reporter: the report leaves through `send` (ahead of the batch,
// which passes unchanged), counts only its own stream, and takes the payload as all
// but the fixed header and the CSRCs.
TEST(RtcpSrReporter, CountsPacketsAndOctetsAndReportsAboutOnceASecond) {
    auto config = std::make_shared<RtpPacketizationConfig>(0xCAFEBABE, "vazezizidar", 96, 90000);
    SteppedSrReporter reporter(config);
    reporter.t = std::chrono::steady_clock::time_point(100s);
    message_vector sent;
    const message_callback send = [&](message_ptr m) { sent.push_back(std::move(m)); };

    auto withExtension = rtpPacket(config->ssrc, 2, 200, 123456);
    (*withExtension)[0] |= std::byte{0x10}; // one-word header extension at the payload's start
    (*withExtension)[12] = std::byte{0xBE};
    (*withExtension)[13] = std::byte{0xDE};
    (*withExtension)[15] = std::byte{0x01};
    message_vector batch{rtpPacket(config->ssrc, 1, 1000, 123456), withExtension,
                         rtpPacket(0x0BADF00D, 7, 300, 5)};
    const uint64_t before = currentNtpTime();
    reporter.outgoing(batch, send);
    const uint64_t after = currentNtpTime();
    EXPECT_EQ(batch.size(), 3u);
    ASSERT_EQ(sent.size(), 1u);
    const Message& sr = *sent[0];
    EXPECT_EQ(sr.type, Message::Control);

    const auto* report = reinterpret_cast<const RtcpSr*>(sr.data());
    EXPECT_EQ(report->header.version(), 2);
    EXPECT_EQ(report->header.payloadType(), 200);
    EXPECT_EQ(report->header.reportCount(), 0);
    EXPECT_EQ(report->header.lengthInBytes(), 28u);
    EXPECT_EQ(report->senderSSRC(), 0xCAFEBABEu);
    EXPECT_GE(report->ntpTimestamp(), before);
    EXPECT_LE(report->ntpTimestamp(), after);
    EXPECT_EQ(report->rtpTimestamp(), 123456u) << "the last packet of our stream";
    EXPECT_EQ(report->packetCount(), 2u) << "another stream's packet is not ours to count";
    EXPECT_EQ(report->octetCount(), 1200u);

    // SDES with the CNAME follows in the same compound, padded to 32 bits.
    size_t packets = 0;
    forEachRtcpPacket(sr.data(), sr.size(), [&](const RtcpHeader*, size_t) { ++packets; });
    EXPECT_EQ(packets, 2u);
    const size_t sdes = 28;
    EXPECT_EQ(at(sr, sdes + 1), 202);
    EXPECT_EQ(at(sr, sdes) & 0x1F, 1);
    EXPECT_EQ(at(sr, sdes + 8), 1);   // CNAME item
    EXPECT_EQ(at(sr, sdes + 9), 11);  // its length
    EXPECT_EQ(std::memcmp(sr.data() + sdes + 10, "vazezizidar", 11), 0);
    EXPECT_EQ(sr.size() % 4, 0u);
    EXPECT_EQ(at(sr, sdes + 21), 0); // end of the item list

    // Within the second nothing more; after it, the counts so far.
    reporter.t += 900ms;
    batch = {rtpPacket(config->ssrc, 3, 50, 900)};
    reporter.outgoing(batch, send);
    EXPECT_EQ(sent.size(), 1u);
    reporter.t += 100ms;
    batch = {rtpPacket(config->ssrc, 4, 50, 999), make_message(4, Message::Control)};
    reporter.outgoing(batch, send);
    EXPECT_EQ(batch.size(), 2u);
    ASSERT_EQ(sent.size(), 2u);
    const auto* second = reinterpret_cast<const RtcpSr*>(sent[1]->data());
    EXPECT_EQ(second->packetCount(), 4u);
    EXPECT_EQ(second->octetCount(), 1300u);
    EXPECT_EQ(second->rtpTimestamp(), 999u);
    EXPECT_EQ(reporter.lastReportedTimestamp(), 999u);
}

TEST(RtcpNackResponder, ResendsListedPacketsStillKept) {
    const uint32_t ssrc = 0x01020304;
    RtcpNackResponder responder(4);
    message_vector sent;
    for (uint16_t seq = 65533; seq != 3; ++seq) sent.push_back(rtpPacket(ssrc, seq, 10));
    // 65533 65534 65535 0 1 2: only the last four are kept.
    responder.outgoing(sent, nullptr);

    std::vector<uint16_t> resent;
    auto send = [&](message_ptr m) {
        resent.push_back(reinterpret_cast<const RtpHeader*>(m->data())->seqNumber());
    };
    // 65534 (gone) with bitmask 0x0003 naming 65535 and 0; then 2, and 7 (never sent).
    message_vector in{nack(ssrc, {{65534, 0x0003}, {2, 0}, {7, 0}})};
    responder.incoming(in, send);
    EXPECT_EQ(resent, (std::vector<uint16_t>{65535, 0, 2}));
    EXPECT_EQ(in.size(), 1u); // the feedback passes on

    // A NACK about another stream resends nothing.
    resent.clear();
    message_vector other{nack(ssrc + 1, {{1, 0}})};
    responder.incoming(other, send);
    EXPECT_TRUE(resent.empty());
}

TEST(RtcpNackResponder, StopsAtMalformedPacketInCompound) {
    const uint32_t ssrc = 9;
    RtcpNackResponder responder;
    message_vector sent{rtpPacket(ssrc, 10, 1), rtpPacket(ssrc, 11, 1)};
    responder.outgoing(sent, nullptr);
    auto first = nack(ssrc, {{10, 0}});
    auto second = nack(ssrc, {{11, 0}});
    binary compound(first->begin(), first->end());
    compound.insert(compound.end(), second->begin(), second->end());
    compound[first->size()] = byte{0x41}; // version 1: the walk stops there
    message_vector in{make_message(std::move(compound), Message::Control)};
    std::vector<uint16_t> resent;
    responder.incoming(in, [&](message_ptr m) {
        resent.push_back(reinterpret_cast<const RtpHeader*>(m->data())->seqNumber());
    });
    EXPECT_EQ(resent, std::vector<uint16_t>{10});
}

// As libdatachannel's: a PLI or an old-style FIR (type 196) asks for a picture, once per
// compound; the payload-specific FIR (format 4) does not.
TEST(PliHandler, PliAndOldFirAskForAPicture) {
    int calls = 0;
    PliHandler handler([&] { ++calls; });
    auto pli = [] {
        auto m = make_message(RtcpPli::Size(), Message::Control);
        reinterpret_cast<RtcpPli*>(m->data())->preparePacket(1, 2);
        return m;
    };
    auto fir = [](uint8_t seq) {
        auto m = make_message(RtcpFir::Size(1), Message::Control);
        auto f = reinterpret_cast<RtcpFir*>(m->data());
        f->preparePacket(1, 1);
        f->part(0)->setSsrc(2);
        f->part(0)->seqNo = seq;
        std::memset(f->part(0)->reserved, 0, 3);
        return m;
    };
    auto oldFir = [] {
        auto m = make_message(8, Message::Control);
        const uint8_t bytes[8] = {0x80, 196, 0, 1, 0, 0, 0, 1};
        std::memcpy(m->data(), bytes, sizeof bytes);
        return m;
    };
    auto twoPlis = [&] {
        auto a = pli(), b = pli();
        a->insert(a->end(), b->begin(), b->end());
        return a;
    };
    struct Step {
        message_ptr message;
        int expectedCalls;
    };
    const Step steps[] = {
        {pli(), 1},
        {pli(), 2},
        {fir(5), 2},
        {oldFir(), 3},
        {twoPlis(), 4},
        {nack(2, {{1, 0}}), 4},
        {make_message(4, Message::Binary), 4}, // not RTCP
    };
    for (const Step& s : steps) {
        message_vector in{s.message};
        handler.incoming(in, nullptr);
        EXPECT_EQ(calls, s.expectedCalls);
        EXPECT_EQ(in.size(), 1u);
    }
}
