#include "congestion/PacedSender.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using tz::ManualClock;
using tz::PacingHandler;

rtc::message_ptr packet(size_t size, rtc::Message::Type type = rtc::Message::Binary) {
    return rtc::make_message(size, type);
}

// The handler keeps the frame's RTP packets and lets RTCP through at once; what it
// releases comes back through the chain and passes it untouched.
TEST(PacingHandler, QueuesRtpLetsRtcpPassAndReleasesOnTime) {
    ManualClock clock;
    PacingHandler handler(clock, {.kbps = 960, .burstBytes = 1200, .maxQueueMs = 1000});
    int queuedCalls = 0;
    handler.setOnQueued([&] { ++queuedCalls; });

    auto report = packet(60, rtc::Message::Control);
    rtc::message_vector batch{packet(1200), report, packet(1200), packet(1200)};
    handler.outgoing(batch, nullptr);
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_EQ(batch[0], report);
    EXPECT_EQ(queuedCalls, 1);
    EXPECT_EQ(handler.pacer().queuedPackets(), 3u);

    std::vector<rtc::message_ptr> released;
    auto release = [&](const rtc::message_ptr& m) {
        // On its way through the chain again, the packet passes this handler.
        rtc::message_vector back{m};
        handler.outgoing(back, nullptr);
        EXPECT_EQ(back.size(), 1u);
        released.push_back(m);
    };
    // The burst and one packet on credit now; the third when the debt is paid (10 ms).
    int64_t next = handler.releaseDue(release);
    EXPECT_EQ(released.size(), 2u);
    EXPECT_EQ(next, clock.ticksNow() + clock.msToTicks(10));
    clock.advanceMs(9);
    handler.releaseDue(release);
    EXPECT_EQ(released.size(), 2u);
    clock.advanceMs(1);
    next = handler.releaseDue(release);
    EXPECT_EQ(released.size(), 3u);
    EXPECT_EQ(next, 0);
    EXPECT_EQ(queuedCalls, 1); // nothing was queued again on the way back

    // Outside a release, the same packet would be queued again.
    rtc::message_vector later{released[0]};
    handler.outgoing(later, nullptr);
    EXPECT_TRUE(later.empty());
    EXPECT_EQ(queuedCalls, 2);
}

rtc::binary bytes(std::initializer_list<unsigned> values) {
    rtc::binary out;
    for (unsigned v : values) out.push_back(std::byte(v));
    return out;
}

// abs-send-time is 6.18 fixed-point seconds in 24 bits, so it wraps every 64 s.
TEST(AbsSendTime, SecondsInSixPointEighteenBitsWrappingEvery64Seconds) {
    constexpr int64_t kFreq = 10'000'000;
    EXPECT_EQ(tz::absSendTime24(0, kFreq), 0u);
    EXPECT_EQ(tz::absSendTime24(kFreq * 3 / 2, kFreq), 3u << 17);
    EXPECT_EQ(tz::absSendTime24(64 * kFreq, kFreq), 0u);
    EXPECT_EQ(tz::absSendTime24(64 * kFreq + kFreq / 4, kFreq), 1u << 16);
    EXPECT_EQ(tz::absSendTime24(64 * kFreq - 1, kFreq), 0xFFFFFFu);
}

// The element joins a packet's extension block, or comes in a block of its own after
// the CSRCs; the payload follows unchanged; what is not an RTP packet stays as it is.
TEST(AbsSendTime, WrittenIntoTheExtensionBlockOrANewOne) {
    struct Case {
        const char* what;
        rtc::binary in, out;
    } cases[] = {
        {"after the playout delay",
         bytes({0x90, 96, 0, 1, 0, 0, 0, 9, 0, 0, 0, 7, 0xBE, 0xDE, 0, 1, 0x12, 0, 0, 0, 0xAA, 0xBB}),
         bytes({0x90, 96, 0, 1, 0, 0, 0, 9, 0, 0, 0, 7, 0xBE, 0xDE, 0, 2, 0x12, 0, 0, 0, 0x22, 0x12, 0x34, 0x56,
                0xAA, 0xBB})},
        {"no extension yet, one CSRC",
         bytes({0x81, 96, 0, 1, 0, 0, 0, 9, 0, 0, 0, 7, 1, 2, 3, 4, 0xAA}),
         bytes({0x91, 96, 0, 1, 0, 0, 0, 9, 0, 0, 0, 7, 1, 2, 3, 4, 0xBE, 0xDE, 0, 1, 0x22, 0x12, 0x34, 0x56,
                0xAA})},
        {"a two-byte-header block is left alone",
         bytes({0x90, 96, 0, 1, 0, 0, 0, 9, 0, 0, 0, 7, 0x10, 0x00, 0, 1, 1, 1, 0, 0}),
         bytes({0x90, 96, 0, 1, 0, 0, 0, 9, 0, 0, 0, 7, 0x10, 0x00, 0, 1, 1, 1, 0, 0})},
        {"a block longer than the packet", bytes({0x90, 96, 0, 1, 0, 0, 0, 9, 0, 0, 0, 7, 0xBE, 0xDE, 0, 9}),
         bytes({0x90, 96, 0, 1, 0, 0, 0, 9, 0, 0, 0, 7, 0xBE, 0xDE, 0, 9})},
        {"not RTP", bytes({0x40, 96, 0, 1, 0, 0, 0, 9, 0, 0, 0, 7}), bytes({0x40, 96, 0, 1, 0, 0, 0, 9, 0, 0, 0, 7})},
        {"too short", bytes({0x80, 96, 0, 1}), bytes({0x80, 96, 0, 1})},
    };
    for (Case& c : cases) {
        tz::addAbsSendTime(c.in, 2, 0x123456);
        EXPECT_EQ(c.in, c.out) << c.what;
    }
}

// With the extension agreed, each packet carries the time the pacer let it go.
TEST(PacingHandler, StampsEachPacketWithTheTimeItLeaves) {
    ManualClock clock(10'000'000, 0);
    PacingHandler handler(clock, {.kbps = 960, .burstBytes = 1200, .maxQueueMs = 1000});
    handler.setAbsSendTimeId(2);
    rtc::message_vector batch;
    for (int i = 0; i < 3; ++i) {
        auto m = packet(1200);
        (*m)[0] = std::byte(0x80);
        batch.push_back(m);
    }
    handler.outgoing(batch, nullptr);
    std::vector<uint32_t> stamps;
    auto release = [&](const rtc::message_ptr& m) {
        ASSERT_EQ(m->size(), 1208u);
        const auto b = [&](size_t i) { return std::to_integer<uint32_t>((*m)[i]); };
        EXPECT_EQ(b(16), 0x22u); // after the new block's header, behind the fixed header
        stamps.push_back(b(17) << 16 | b(18) << 8 | b(19));
    };
    clock.advanceMs(1000);
    handler.releaseDue(release);
    clock.advanceMs(10);
    handler.releaseDue(release);
    ASSERT_EQ(stamps.size(), 3u);
    EXPECT_EQ(stamps[0], 1u << 18);
    EXPECT_EQ(stamps[1], 1u << 18);
    EXPECT_EQ(stamps[2], tz::absSendTime24(clock.ticksNow(), clock.ticksPerSecond()));
    EXPECT_GT(stamps[2], stamps[1]);
}

// A two-byte element takes a word with its padding; in a packet without a block it comes
// with a block of its own.
TEST(HeaderExtension, ATwoByteElementIsPaddedToAWord) {
    const uint8_t value[2] = {0x01, 0x02};
    rtc::binary withBlock = bytes({0x90, 96, 0, 1, 0, 0, 0, 9, 0, 0, 0, 7, 0xBE, 0xDE, 0, 1, 0x12, 0, 0, 0, 0xAA});
    EXPECT_TRUE(tz::addHeaderExtension(withBlock, 3, value, 2));
    EXPECT_EQ(withBlock, bytes({0x90, 96, 0, 1, 0, 0, 0, 9, 0, 0, 0, 7, 0xBE, 0xDE, 0, 2, 0x12, 0, 0, 0, 0x31, 0x01,
                                0x02, 0, 0xAA}));
    rtc::binary bare = bytes({0x80, 96, 0, 1, 0, 0, 0, 9, 0, 0, 0, 7, 0xAA});
    EXPECT_TRUE(tz::addHeaderExtension(bare, 3, value, 2));
    EXPECT_EQ(bare, bytes({0x90, 96, 0, 1, 0, 0, 0, 9, 0, 0, 0, 7, 0xBE, 0xDE, 0, 1, 0x31, 0x01, 0x02, 0, 0xAA}));
    rtc::binary notRtp = bytes({0x40, 96, 0, 1, 0, 0, 0, 9, 0, 0, 0, 7});
    EXPECT_FALSE(tz::addHeaderExtension(notRtp, 3, value, 2));
    EXPECT_FALSE(tz::addHeaderExtension(bare, 15, value, 2)); // 15 is reserved in one-byte headers
}

// With transport feedback agreed, each packet carries the next transport sequence number
// as it leaves (and no send time), and the record notes when, its frame and its size on
// the wire.
TEST(PacingHandler, NumbersEachPacketForTransportFeedback) {
    ManualClock clock;
    PacingHandler handler(clock, {.kbps = 960, .burstBytes = 1200, .maxQueueMs = 1000});
    auto sent = std::make_shared<tz::SentPackets>();
    handler.setTransportCcId(3); // without a record of what left: nothing
    handler.setSentPackets(sent);
    handler.setTransportCcId(3);
    handler.setAbsSendTimeId(2); // the browser would not use it: left out
    rtc::message_vector batch;
    for (unsigned i = 0; i < 2; ++i) {
        auto m = packet(1000);
        (*m)[0] = std::byte(0x80);
        (*m)[3] = std::byte(40 + i);                    // RTP sequence numbers 40, 41
        (*m)[7] = std::byte(9);                         // timestamp 9
        batch.push_back(m);
    }
    handler.outgoing(batch, nullptr);
    std::vector<unsigned> numbers;
    handler.releaseDue([&](const rtc::message_ptr& m) {
        ASSERT_EQ(m->size(), 1008u);
        const auto b = [&](size_t i) { return std::to_integer<unsigned>((*m)[i]); };
        EXPECT_EQ(b(16), 0x31u);
        numbers.push_back(b(17) << 8 | b(18));
    });
    ASSERT_EQ(numbers, (std::vector<unsigned>{1, 2}));
    const auto first = sent->report(1, true);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->sentAt, clock.ticksNow());
    EXPECT_EQ(first->frame, 9u);
    EXPECT_EQ(first->bytes, 1008u + tz::SentPackets::kWireOverheadBytes);
}

// A record is news once: received once; lost once, then received once more (a late or
// resent copy); a resend marks the packet by its RTP number; a number held no longer, or
// never sent, has none.
TEST(SentPackets, EachReportIsNewsOnce) {
    tz::SentPackets sent;
    for (uint16_t rtp = 100; rtp < 104; ++rtp) EXPECT_EQ(sent.onSent(rtp, 0, 500, 1000 + rtp), uint16_t(rtp - 99));
    EXPECT_TRUE(sent.report(1, true));
    EXPECT_FALSE(sent.report(1, true));
    EXPECT_FALSE(sent.report(1, false));

    const auto lost = sent.report(2, false);
    ASSERT_TRUE(lost);
    EXPECT_FALSE(lost->reportedLostBefore);
    EXPECT_FALSE(sent.report(2, false));
    const auto late = sent.report(2, true);
    ASSERT_TRUE(late);
    EXPECT_TRUE(late->reportedLostBefore);

    sent.onResent(102);
    sent.onResent(999); // never sent: nothing
    const auto resent = sent.report(3, true);
    ASSERT_TRUE(resent);
    EXPECT_TRUE(resent->resent);
    EXPECT_FALSE(sent.report(4, true)->resent);

    EXPECT_FALSE(sent.report(5, true)); // not sent yet
    for (int i = 0; i < 9000; ++i) sent.onSent(uint16_t(i), 0, 500, 0);
    EXPECT_FALSE(sent.report(6, true)); // its slot was taken long since
}

} // namespace
