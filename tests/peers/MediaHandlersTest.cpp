// The byte counter, the loss simulator and the codec-switching packetizer.
#include "peers/ByteCounter.h"
#include "peers/CodecPacketizer.h"
#include "peers/LossSimulator.h"

#include <gtest/gtest.h>

using namespace tz;

namespace {

rtc::message_ptr message(size_t size, rtc::Message::Type type) { return rtc::make_message(size, type); }

// Packet i is 100 + i bytes long, so within one batch the size gives away the position a packet
// had; the order check of the partial-loss test depends on that.
rtc::message_vector rtpBatch(size_t count) {
    rtc::message_vector batch;
    for (size_t i = 0; i < count; ++i) batch.push_back(message(100 + i, rtc::Message::Binary));
    return batch;
}

} // namespace

TEST(ByteCounter, CountsAllBytesAndOnlyRtpPackets) {
    ByteCounter counter;
    rtc::message_vector batch{message(1000, rtc::Message::Binary), message(52, rtc::Message::Control),
                              message(200, rtc::Message::Binary)};
    // Copies the pointers, not the messages, so the comparison at the end proves that the batch
    // still holds the same message objects in the same order.
    const auto copy = batch;
    counter.outgoing(batch, nullptr);
    counter.outgoing(batch, nullptr);
    // Each call sees 1000 + 52 + 200 = 1252 bytes with RTCP included, but just the two binary
    // messages count as packets, 2 per call.
    EXPECT_EQ(counter.bytes.load(), 2u * 1252u);
    EXPECT_EQ(counter.packets.load(), 4u);
    EXPECT_EQ(batch, copy); // passes unchanged
}

TEST(LossSimulator, FullLossDuringTheWindowOnlyAndNeverRtcp) {
    ManualClock clock;
    LossSimulator loss(100.0, 5, clock);
    auto batch = rtpBatch(3);
    auto sr = message(28, rtc::Message::Control);
    // With the RTCP message at index 1, RTP packets have to go from both sides of it, not just
    // from one end of the batch.
    batch.insert(batch.begin() + 1, sr);
    loss.outgoing(batch, nullptr); // the window starts with the first call
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_EQ(batch[0], sr);

    clock.advanceMs(5000); // exactly the window: still dropping
    batch = rtpBatch(4);
    loss.outgoing(batch, nullptr);
    EXPECT_TRUE(batch.empty());

    // One millisecond past the 5 s window, 5001 ms after the first call, even a loss of 100%
    // leaves the batch alone.
    clock.advanceMs(1);
    batch = rtpBatch(4);
    const auto copy = batch;
    loss.outgoing(batch, nullptr);
    EXPECT_EQ(batch, copy);
}

TEST(LossSimulator, PartialLossKeepsOrderAndIsRepeatable) {
    ManualClock clock;
    LossSimulator a(30.0, 10, clock);
    LossSimulator b(30.0, 10, clock);
    size_t kept = 0;
    // The clock stands still here, so all 100 rounds fall inside the 10 s window and each of the
    // 1000 packets is subject to the 30% loss.
    for (int round = 0; round < 100; ++round) {
        auto batchA = rtpBatch(10);
        auto batchB = batchA;
        a.outgoing(batchA, nullptr);
        b.outgoing(batchB, nullptr);
        EXPECT_EQ(batchA, batchB); // same seed, same draws
        for (size_t i = 1; i < batchA.size(); ++i) EXPECT_LT(batchA[i - 1]->size(), batchA[i]->size());
        kept += batchA.size();
    }
    EXPECT_GT(kept, 600u); // about 700 of 1000
    EXPECT_LT(kept, 800u);
}

TEST(CodecPacketizer, SwitchingCodecKeepsSequenceAndChangesOnlyPayloadType) {
    auto config = std::make_shared<rtc::RtpPacketizationConfig>(5, "c", 96, 90000);
    CodecPacketizer packetizer(config);
    packetizer.setPayloadTypes(97, 45);
    // The frame information carries the timestamp but not the codec, so the codec has to be set
    // before the batch goes through; outgoing() then replaces the frame in the batch with its RTP
    // packets.
    auto send = [&](Codec codec, rtc::binary data, uint32_t ts) {
        packetizer.setCodec(codec);
        rtc::message_vector batch{rtc::make_message(std::move(data), std::make_shared<rtc::FrameInfo>(ts))};
        packetizer.outgoing(batch, nullptr);
        return batch;
    };
    auto h264 = [] {
        rtc::binary b{std::byte{0}, std::byte{0}, std::byte{1}, std::byte{0x65}};
        b.resize(3000, std::byte{0x11}); // FU-A: four packets (libdatachannel's cut ends in a short one)
        return b;
    };
    const uint16_t start = config->sequenceNumber;
    auto first = send(Codec::H264, h264(), 1000);
    auto second = send(Codec::AV1, rtc::binary{std::byte{0x32}, std::byte{1}, std::byte{0x10}}, 4000);
    auto third = send(Codec::H264, h264(), 7000);
    rtc::message_vector all;
    for (auto* b : {&first, &second, &third}) all.insert(all.end(), b->begin(), b->end());
    ASSERT_EQ(all.size(), 9u);
    // Indexes 0 to 3 and 5 to 8 are the two H.264 frames, index 4 is the single AV1 packet. The
    // cast wraps the expected number at 16 bits, as the start value may lie close to 65535.
    for (size_t i = 0; i < all.size(); ++i) {
        const auto* h = reinterpret_cast<const rtc::RtpHeader*>(all[i]->data());
        EXPECT_EQ(h->seqNumber(), uint16_t(start + i));
        EXPECT_EQ(h->ssrc(), 5u);
        EXPECT_EQ(h->payloadType(), i == 4 ? 45 : 97);
    }
    EXPECT_EQ(reinterpret_cast<const rtc::RtpHeader*>(second[0]->data())->timestamp(), 4000u);
    EXPECT_EQ(config->payloadType, 97);

    // A packet handed back by its pacer (no frame information) passes as it is.
    rtc::message_vector again{rtc::make_message(all[0]->begin(), all[0]->end(), rtc::Message::Binary)};
    const rtc::binary before(again[0]->begin(), again[0]->end());
    packetizer.outgoing(again, nullptr);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(rtc::binary(again[0]->begin(), again[0]->end()), before);
    // Nine packets were numbered; the one handed back must not take a tenth number, or the
    // receiver would see a gap.
    EXPECT_EQ(config->sequenceNumber, uint16_t(start + all.size()));
}
