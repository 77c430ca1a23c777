#include "congestion/RetransmissionGate.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using tz::ManualClock;
using tz::RetransmissionGate;

constexpr uint32_t kSsrc = 0x11223344;

rtc::message_ptr rtp(uint16_t sequence, size_t size = 1200) {
    auto m = rtc::make_message(size, rtc::Message::Binary);
    (*m)[0] = std::byte(0x80);
    (*m)[1] = std::byte(96);
    (*m)[2] = std::byte(sequence >> 8);
    (*m)[3] = std::byte(sequence);
    return m;
}

void put(rtc::binary& b, uint32_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) b.push_back(std::byte(v >> (8 * i)));
}

// A generic NACK from the viewer about `media`, one item per {PID, bitmask}.
rtc::binary nack(uint32_t media, const std::vector<std::pair<uint16_t, uint16_t>>& items) {
    rtc::binary b;
    put(b, 0x81, 1);
    put(b, 205, 1);
    put(b, uint32_t(2 + items.size()), 2);
    put(b, 0xAABBCCDD, 4);
    put(b, media, 4);
    for (auto [pid, mask] : items) {
        put(b, pid, 2);
        put(b, mask, 2);
    }
    return b;
}

rtc::binary receiverReport() {
    rtc::binary b;
    put(b, 0x80, 1);
    put(b, 201, 1);
    put(b, 1, 2);
    put(b, 0xAABBCCDD, 4);
    return b;
}

// The packets the NACKs that pass the gate ask for.
std::vector<uint16_t> asked(const rtc::message_vector& batch) {
    std::vector<uint16_t> out;
    for (const auto& m : batch) {
        const rtc::binary& b = *m;
        for (size_t at = 0; at + 4 <= b.size();) {
            const size_t length = (std::to_integer<size_t>(b[at + 2]) << 8 | std::to_integer<size_t>(b[at + 3])) * 4 + 4;
            if (std::to_integer<unsigned>(b[at + 1]) == 205)
                for (size_t i = at + 12; i + 4 <= at + length; i += 4) {
                    const auto pid = uint16_t(std::to_integer<unsigned>(b[i]) << 8 | std::to_integer<unsigned>(b[i + 1]));
                    const auto mask =
                        uint16_t(std::to_integer<unsigned>(b[i + 2]) << 8 | std::to_integer<unsigned>(b[i + 3]));
                    out.push_back(pid);
                    for (unsigned bit = 0; bit < 16; ++bit)
                        if (mask & (1u << bit)) out.push_back(uint16_t(pid + bit + 1));
                }
            at += length;
        }
    }
    return out;
}

struct Fixture {
    ManualClock clock{10'000'000, 0};
    uint32_t rate = 4000;
    uint32_t queueMs = 0; // how long packets wait on the path now
    std::vector<uint16_t> resent; // what the gate said it lets through
    RetransmissionGate gate{clock,
                            kSsrc,
                            [this] { return rate; },
                            {.maxAgeMs = 1000, .repeatMs = 100, .share = 0.25},
                            [this](uint16_t sequence) { resent.push_back(sequence); },
                            [this] { return queueMs; }};

    void send(uint16_t from, uint16_t to) {
        rtc::message_vector batch;
        for (uint16_t s = from; s != uint16_t(to + 1); ++s) batch.push_back(rtp(s));
        gate.outgoing(batch, nullptr);
    }
    rtc::message_vector receive(const rtc::binary& compound) {
        rtc::message_vector batch{rtc::make_message(compound.begin(), compound.end(), rtc::Message::Control)};
        gate.incoming(batch, nullptr);
        return batch;
    }
};

// What a NACK still asks for after the gate: packets sent within the last second, not
// resent within the last 100 ms; packets never sent, or others' NACKs, as they were.
TEST(RetransmissionGate, PassesOnlyRecentPacketsNotJustResent) {
    Fixture f;
    f.send(65530, 9); // across the wrap of the sequence numbers
    f.clock.advanceMs(600);
    f.send(10, 20);
    f.clock.advanceMs(500); // the first ones left 1.1 s ago, the others 0.5 s ago
    EXPECT_EQ(asked(f.receive(nack(kSsrc, {{65534, 0x0003}, {12, 0x0001}}))), (std::vector<uint16_t>{12, 13}));
    EXPECT_EQ(f.resent, (std::vector<uint16_t>{12, 13})); // the transport feedback hears of them
    // Again 50 ms later: just resent; 100 ms later: again.
    f.clock.advanceMs(50);
    EXPECT_TRUE(f.receive(nack(kSsrc, {{12, 0x0000}})).empty());
    f.clock.advanceMs(50);
    EXPECT_EQ(asked(f.receive(nack(kSsrc, {{12, 0x0000}}))), (std::vector<uint16_t>{12}));
    // Never sent: nothing to ask for.
    EXPECT_TRUE(f.receive(nack(kSsrc, {{300, 0x0000}})).empty());
    // Another stream's NACK and the report beside ours stay as they came.
    rtc::binary compound = receiverReport();
    const rtc::binary other = nack(0x55667788, {{65534, 0x0000}});
    compound.insert(compound.end(), other.begin(), other.end());
    const rtc::binary ours = nack(kSsrc, {{14, 0x8000}, {16, 0x0000}}); // 14, 30 (unsent) and 16
    compound.insert(compound.end(), ours.begin(), ours.end());
    auto batch = f.receive(compound);
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_EQ(asked(batch), (std::vector<uint16_t>{65534, 14, 16}));
    const rtc::binary kept(batch[0]->begin(), batch[0]->begin() + std::ptrdiff_t(8 + other.size()));
    rtc::binary expected = receiverReport();
    expected.insert(expected.end(), other.begin(), other.end());
    EXPECT_EQ(kept, expected);
}

// Behind a queue of 150 ms, a resent copy arrives 150 ms later: the browser's NACKs
// meanwhile ask again for what is still on its way.
TEST(RetransmissionGate, WaitsForAResentCopyToGetThroughThePathsQueue) {
    Fixture f;
    f.queueMs = 150;
    f.send(0, 9);
    f.clock.advanceMs(10);
    EXPECT_EQ(asked(f.receive(nack(kSsrc, {{3, 0x0001}}))), (std::vector<uint16_t>{3, 4}));
    f.clock.advanceMs(200);
    EXPECT_TRUE(f.receive(nack(kSsrc, {{3, 0x0001}})).empty());
    f.clock.advanceMs(60); // 260 ms after the first copy left
    EXPECT_EQ(asked(f.receive(nack(kSsrc, {{3, 0x0001}}))), (std::vector<uint16_t>{3, 4}));
    // The queue emptied: 100 ms again.
    f.queueMs = 0;
    f.clock.advanceMs(110);
    EXPECT_EQ(asked(f.receive(nack(kSsrc, {{4, 0x0000}}))), (std::vector<uint16_t>{4}));
}

// At 4000 kbit/s a quarter is 125 kB a second, half a second of which may go at once:
// 52 packets of 1200 bytes; then about one every 9.6 ms.
TEST(RetransmissionGate, ResendsNoMoreThanAShareOfThePathsRate) {
    Fixture f;
    f.send(0, 199);
    f.clock.advanceMs(10);
    EXPECT_EQ(asked(f.receive(nack(kSsrc, {{0, 0xFFFF}, {17, 0xFFFF}, {34, 0xFFFF}, {51, 0xFFFF}}))).size(), 52u);
    f.clock.advanceMs(96);
    EXPECT_EQ(asked(f.receive(nack(kSsrc, {{100, 0xFFFF}}))).size(), 10u);
    f.rate = 400; // the path shrank: a tenth of that
    f.clock.advanceMs(96);
    EXPECT_EQ(asked(f.receive(nack(kSsrc, {{120, 0xFFFF}}))).size(), 1u);
}

} // namespace
