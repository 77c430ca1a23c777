// What one viewer's RTCP costs the sender, over 15 minutes of a stream at 1,000 video
// packets a second (simulated time: a manual clock, no network): the viewer's compounds
// go through the video chain's incoming side as PeerManager builds it (NACK responder,
// NACK gate, RTCP reader and the viewer's rate estimate), one viewer at a time, kinds:
// - honest: transport feedback every 100 ms for the packets since the last one (1 % lost,
//   arrivals 20 ms after sending with a little jitter), a receiver report and NACKs
//   for the lost packets once a second;
// - alternating: the same feedback rhythm, with a fixed reference time and arrivals
//   alternating between it and 8 s after it;
// - flood: every 100 ms a whole datagram (65,496 bytes) of the 24-byte feedback that
//   claims 16,382 packets.
// Printed per simulated minute: CPU per compound (the thread's CPU time in the chain,
// the mean over that minute), the heap in use by the viewer (malloc's count, from the
// viewer's creation) and the entries its estimate keeps. Then what one compound costs by
// its size (1 KiB to a whole datagram) and what it is made of. Nothing is asserted.
//   bench_viewer_cost [--minutes N] [--kinds honest,alternating,flood]
#include "BenchSupport.h"
#include "base/Clock.h"
#include "base/Log.h"
#include "congestion/RateEstimator.h"
#include "congestion/RetransmissionGate.h"
#include "peers/RtcpReader.h"

#include <rtc/rtc.hpp>

#include <malloc.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kSsrc = 0x11223344;
constexpr int kPacketsPerSecond = 1000;
constexpr int kFeedbackMs = 100;
constexpr size_t kPacketBytes = 1200;

size_t heapInUse() { return mallinfo2().uordblks; }

struct Bytes {
    std::vector<uint8_t> b;
    Bytes& u8(unsigned v) {
        b.push_back(uint8_t(v));
        return *this;
    }
    Bytes& u16(unsigned v) { return u8(v >> 8).u8(v & 0xFF); }
    Bytes& u32(uint32_t v) { return u16(v >> 16).u16(v & 0xFFFF); }
    void pad() {
        while (b.size() % 4) u8(0);
    }
    void setLength() {
        const size_t words = b.size() / 4 - 1;
        b[2] = uint8_t(words >> 8);
        b[3] = uint8_t(words);
    }
};

// A transport feedback: each packet's arrival in µs on the receiver's clock, none when lost.
Bytes transportFeedback(uint16_t base, const std::vector<std::optional<int64_t>>& arrivals, int64_t referenceUs,
                        uint8_t count) {
    Bytes w;
    w.u8(0x8F).u8(205).u16(0).u32(1).u32(kSsrc).u16(base).u16(unsigned(arrivals.size()));
    const int64_t reference = referenceUs / 64000;
    w.u8(unsigned(reference >> 16) & 0xFF).u8(unsigned(reference >> 8) & 0xFF).u8(unsigned(reference) & 0xFF).u8(count);
    std::vector<int> symbols;
    std::vector<int64_t> deltas;
    int64_t previous = reference * 64000;
    for (const auto& a : arrivals) {
        if (!a) {
            symbols.push_back(0);
            continue;
        }
        const int64_t delta = (*a - previous) / 250;
        previous += delta * 250;
        symbols.push_back(delta >= 0 && delta <= 255 ? 1 : 2);
        deltas.push_back(delta);
    }
    for (size_t i = 0; i < symbols.size(); i += 7) {
        unsigned chunk = 0xC000;
        for (size_t j = 0; j < 7 && i + j < symbols.size(); ++j) chunk |= unsigned(symbols[i + j]) << (12 - 2 * j);
        w.u16(chunk);
    }
    size_t d = 0;
    for (int s : symbols) {
        if (s == 1) w.u8(unsigned(deltas[d++]));
        else if (s == 2) w.u16(unsigned(int16_t(deltas[d++])) & 0xFFFF);
    }
    w.pad();
    w.setLength();
    return w;
}

Bytes receiverReport(uint8_t fraction, uint32_t cumulativeLost, uint32_t highest) {
    Bytes w;
    w.u8(0x81).u8(201).u16(7).u32(1).u32(kSsrc).u8(fraction);
    w.u8((cumulativeLost >> 16) & 0xFF).u8((cumulativeLost >> 8) & 0xFF).u8(cumulativeLost & 0xFF);
    w.u32(highest).u32(0).u32(0).u32(0);
    return w;
}

Bytes nack(const std::vector<uint16_t>& sequences) {
    Bytes w;
    w.u8(0x81).u8(205).u16(0).u32(1).u32(kSsrc);
    for (uint16_t s : sequences) w.u16(s).u16(0);
    w.setLength();
    return w;
}

Bytes flood() {
    static const uint8_t packet[] = {0x8f, 0xcd, 0x00, 0x05, 0x00, 0x00, 0x00, 0x01, 0x11, 0x22, 0x33, 0x44,
                                     0x00, 0x01, 0x3f, 0xfe, 0x00, 0x00, 0x00, 0x00, 0x1f, 0xff, 0x1f, 0xff};
    Bytes w;
    while (w.b.size() + sizeof packet <= 65496) w.b.insert(w.b.end(), std::begin(packet), std::end(packet));
    return w;
}

enum class Kind { Honest, Alternating, Flood };

const char* nameOf(Kind k) {
    switch (k) {
    case Kind::Honest: return "honest";
    case Kind::Alternating: return "alternating";
    case Kind::Flood: return "flood";
    }
    return "?";
}

// One viewer's incoming video chain, fed the way the network thread would.
struct Viewer {
    tz::ManualClock clock;
    std::shared_ptr<tz::RateEstimator> estimator = std::make_shared<tz::RateEstimator>(clock, 4000);
    std::shared_ptr<tz::RtcpReader> reader = std::make_shared<tz::RtcpReader>(kSsrc);
    std::shared_ptr<rtc::RtcpNackResponder> responder = std::make_shared<rtc::RtcpNackResponder>(512);
    std::shared_ptr<tz::RetransmissionGate> gate;
    uint16_t rtpSequence = 1;
    uint64_t sentPackets = 0, sentBytes = 0;

    Viewer() {
        reader->setEstimator(estimator);
        reader->setLogName("bench", clock);
        gate = std::make_shared<tz::RetransmissionGate>(
            clock, kSsrc, [e = estimator] { return e->estimateKbps(); }, tz::RetransmissionGate::Settings{},
            [s = estimator->sentPackets()](uint16_t sequence) { s->onResent(sequence); },
            [e = estimator] { return e->queueMs(); });
        responder->addToChain(gate);
        gate->addToChain(reader);
    }

    // One RTP packet leaves now: its transport sequence number.
    uint16_t send() {
        rtc::binary packet(kPacketBytes);
        packet[0] = std::byte{0x80};
        packet[1] = std::byte{96};
        packet[2] = std::byte(rtpSequence >> 8);
        packet[3] = std::byte(rtpSequence & 0xFF);
        for (int i = 0; i < 4; ++i) packet[8 + i] = std::byte((kSsrc >> (24 - 8 * i)) & 0xFF);
        rtc::message_vector batch{rtc::make_message(std::move(packet), rtc::Message::Binary)};
        responder->outgoingChain(batch, [](rtc::message_ptr) {});
        const uint16_t transport =
            estimator->sentPackets()->onSent(rtpSequence, uint32_t(sentPackets / 30), kPacketBytes, clock.ticksNow());
        ++rtpSequence;
        ++sentPackets;
        sentBytes += kPacketBytes;
        return transport;
    }

    void receive(const Bytes& compound) {
        rtc::binary data(compound.b.size());
        std::memcpy(data.data(), compound.b.data(), data.size());
        rtc::message_vector batch{rtc::make_message(std::move(data), rtc::Message::Control)};
        responder->incomingChain(batch, [](rtc::message_ptr) {});
    }
};

struct Minute {
    double cpuMs = 0;
    int compounds = 0;
    size_t heap = 0;
    size_t held = 0; // entries the estimate keeps
};

std::vector<Minute> run(Kind kind, int minutes) {
    std::vector<Minute> out(static_cast<size_t>(minutes));
    const size_t heapBefore = heapInUse();
    auto viewer = std::make_unique<Viewer>();
    Viewer& v = *viewer;
    std::mt19937 random(7);
    std::uniform_real_distribution<double> jitter(0, 2000);
    std::bernoulli_distribution lost(0.01);
    const Bytes floodCompound = flood();
    struct Pending {
        uint16_t transport;
        uint16_t rtp;
        int64_t sentUs;
    };
    std::vector<Pending> pending;
    std::vector<uint16_t> lostRtp;
    uint32_t cumulativeLost = 0;
    uint8_t feedbackCount = 0;
    const int64_t stepsPerFeedback = kFeedbackMs * kPacketsPerSecond / 1000;
    int64_t nowUs = 0;
    for (int minute = 0; minute < minutes; ++minute) {
        Minute& m = out[size_t(minute)];
        for (int feedback = 0; feedback < 60 * 1000 / kFeedbackMs; ++feedback) {
            for (int64_t i = 0; i < stepsPerFeedback; ++i) {
                v.clock.advanceMs(1000 / kPacketsPerSecond);
                nowUs += 1'000'000 / kPacketsPerSecond;
                const uint16_t rtp = v.rtpSequence;
                pending.push_back({v.send(), rtp, nowUs});
            }
            v.estimator->onSent(v.sentPackets, v.sentBytes);
            std::vector<Bytes> compounds;
            if (kind == Kind::Flood) {
                compounds.push_back(floodCompound);
            } else {
                std::vector<std::optional<int64_t>> arrivals;
                for (size_t i = 0; i < pending.size(); ++i) {
                    if (kind == Kind::Alternating) {
                        arrivals.emplace_back(i % 2 ? 0 : 8'000'000);
                    } else if (lost(random)) {
                        arrivals.emplace_back();
                        lostRtp.push_back(pending[i].rtp);
                        ++cumulativeLost;
                    } else {
                        arrivals.emplace_back(pending[i].sentUs + 20000 + int64_t(jitter(random)));
                    }
                }
                const int64_t reference = kind == Kind::Alternating ? 0 : pending.front().sentUs + 20000;
                compounds.push_back(transportFeedback(pending.front().transport, arrivals, reference, feedbackCount++));
                if (kind == Kind::Honest && (feedback + 1) % (1000 / kFeedbackMs) == 0) {
                    Bytes rr = receiverReport(uint8_t(lostRtp.size() * 256 / kPacketsPerSecond), cumulativeLost,
                                              uint32_t(v.rtpSequence - 1));
                    if (!lostRtp.empty()) {
                        const Bytes n = nack(lostRtp);
                        rr.b.insert(rr.b.end(), n.b.begin(), n.b.end());
                    }
                    compounds.push_back(rr);
                    lostRtp.clear();
                }
            }
            pending.clear();
            for (const Bytes& c : compounds) {
                const double before = tz::bench::threadCpuMs();
                v.receive(c);
                m.cpuMs += tz::bench::threadCpuMs() - before;
                ++m.compounds;
            }
        }
        m.heap = heapInUse() - heapBefore;
        m.held = v.estimator->heldEntries();
    }
    const auto snapshot = v.estimator->snapshot();
    std::printf("%s: estimate %u kbit/s at the end, %llu feedbacks read, %llu left out\n", nameOf(kind),
                snapshot.estimateKbps, (unsigned long long)v.reader->snapshot().transportFeedbacks,
                (unsigned long long)v.reader->snapshot().feedbacksOverLimit);
    return out;
}

// One compound of `bytes` made of copies of `packet` (whole copies only).
Bytes repeated(const Bytes& packet, size_t bytes) {
    Bytes w;
    while (w.b.size() + packet.b.size() <= bytes) w.b.insert(w.b.end(), packet.b.begin(), packet.b.end());
    return w;
}

// What one compound costs by its size and what it is made of: the thread's CPU time for
// the chain, the mean over a few hundred compounds, per compound and per byte.
void costBySize() {
    std::vector<std::optional<int64_t>> twenty(20, std::optional<int64_t>(1000));
    std::vector<uint16_t> items(16, 65000);
    Bytes oneBlock = receiverReport(10, 5, 1000);
    Bytes blocks; // a receiver report of 31 blocks
    blocks.u8(0x9F).u8(201).u16(0).u32(1);
    for (int i = 0; i < 31; ++i) blocks.b.insert(blocks.b.end(), oneBlock.b.begin() + 8, oneBlock.b.end());
    blocks.setLength();
    Bytes lost; // a feedback claiming 4,096 packets lost, in 24 bytes
    lost.u8(0x8F).u8(205).u16(5).u32(1).u32(kSsrc).u16(1).u16(4096).u32(0).u16(0x1000).u16(0);
    Bytes nackAll = nack(items);
    for (size_t i = 12; i < nackAll.b.size(); i += 4) nackAll.b[i + 2] = nackAll.b[i + 3] = 0xFF;
    struct Content {
        const char* what;
        Bytes packet;
    } contents[] = {
        {"feedback of 4,096 lost (24 B)", lost},
        {"feedback of 20 received", transportFeedback(1, twenty, 0, 0)},
        {"NACK, 16 items of 17 packets", nackAll},
        {"receiver report of 31 blocks", blocks},
    };
    const size_t sizes[] = {1024, 4096, 16384, 65496};
    std::printf("\n%-32s", "compound of");
    for (size_t size : sizes) std::printf(" | %6zu B: %8s %6s", size, "µs", "ns/B");
    std::printf("\n");
    for (const Content& c : contents) {
        std::printf("%-32s", c.what);
        for (size_t size : sizes) {
            Viewer v;
            for (int i = 0; i < 2000; ++i) v.send();
            v.estimator->onSent(v.sentPackets, v.sentBytes);
            const Bytes compound = repeated(c.packet, size);
            constexpr int kRounds = 200;
            const double before = tz::bench::threadCpuMs();
            for (int i = 0; i < kRounds; ++i) {
                v.clock.advanceMs(5);
                v.receive(compound);
            }
            const double us = (tz::bench::threadCpuMs() - before) * 1000.0 / kRounds;
            std::printf(" | %8s %8.1f %6.1f", "", us, us * 1000.0 / double(compound.b.size()));
        }
        std::printf("\n");
    }
}

} // namespace

int main(int argc, char** argv) {
    int minutes = 15;
    std::vector<Kind> kinds{Kind::Honest, Kind::Alternating, Kind::Flood};
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--minutes") {
            minutes = std::max(1, std::atoi(argv[i + 1]));
        } else if (arg == "--kinds") {
            kinds.clear();
            std::stringstream list(argv[i + 1]);
            for (std::string k; std::getline(list, k, ',');) {
                if (k == "honest") kinds.push_back(Kind::Honest);
                else if (k == "alternating") kinds.push_back(Kind::Alternating);
                else if (k == "flood") kinds.push_back(Kind::Flood);
            }
        }
    }
    tz::setLogObserver([](std::string_view line) { std::printf("log: %.*s\n", int(line.size()), line.data()); });
    std::vector<std::vector<Minute>> results;
    for (Kind k : kinds) results.push_back(run(k, minutes));
    tz::setLogObserver(nullptr);
    std::printf("\n%-7s", "minute");
    for (Kind k : kinds) std::printf(" | %-11s %8s %9s %7s", nameOf(k), "µs/cmpd", "heap KiB", "held");
    std::printf("\n");
    for (int minute = 0; minute < minutes; ++minute) {
        std::printf("%-7d", minute + 1);
        for (const auto& r : results) {
            const Minute& m = r[size_t(minute)];
            std::printf(" | %-11s %8.1f %9.1f %7zu", "", m.compounds ? m.cpuMs * 1000.0 / m.compounds : 0.0,
                        double(m.heap) / 1024.0, m.held);
        }
        std::printf("\n");
    }
    costBySize();
    return 0;
}
