// A viewer's RTCP as the video chain takes it, over a stream: the input is a script of
// steps, each some packets sent (their number and spacing, so that send times vary) and
// then one compound (sender reports, NACKs and the gate that keeps resends to the useful
// ones, PLI/FIR, and the reader of reports, NACKs, REMB and transport feedback), all fed
// to one rate estimate. Each step is
//   u8 packets (0-63), u8 gap between them (quarter milliseconds), u16 length, compound
// and the compound may be a whole UDP datagram.
#include "FuzzSupport.h"
#include "congestion/RateEstimator.h"
#include "congestion/RetransmissionGate.h"
#include "peers/ByteCounter.h"
#include "peers/CodecPacketizer.h"
#include "peers/RtcpReader.h"

#include <rtc/rtc.hpp>

namespace {

constexpr uint32_t kSsrc = 0x11223344;
constexpr uint32_t kFloorKbps = 60, kCeilingKbps = 4000;

// The library's handlers of a video chain, built once; incoming RTCP changes nothing in
// them that a later input depends on, except the FIR sequence number.
struct Chain {
    std::shared_ptr<rtc::RtpPacketizationConfig> config =
        std::make_shared<rtc::RtpPacketizationConfig>(kSsrc, "vazezizidar", 96, 90000);
    std::shared_ptr<tz::CodecPacketizer> head;
    int plis = 0;

    Chain() {
        config->sequenceNumber = 1000;
        head = std::make_shared<tz::CodecPacketizer>(config);
        head->addToChain(std::make_shared<rtc::RtcpSrReporter>(config));
        head->addToChain(std::make_shared<rtc::RtcpNackResponder>(64));
        head->addToChain(std::make_shared<rtc::PliHandler>([this] { ++plis; }));
        head->addToChain(std::make_shared<tz::ByteCounter>());
        // A few frames so that NACKs find packets to resend.
        for (int i = 0; i < 3; ++i) {
            rtc::binary frame(3000, std::byte{0x41});
            const std::byte start[] = {std::byte{0}, std::byte{0}, std::byte{0}, std::byte{1}, std::byte{0x65}};
            std::copy(std::begin(start), std::end(start), frame.begin());
            rtc::message_vector batch{rtc::make_message(std::move(frame), std::make_shared<rtc::FrameInfo>(uint32_t(i * 3000)))};
            head->outgoingChain(batch, [](rtc::message_ptr) {});
        }
    }
};

// One viewer's side of it, fresh for each input: its estimate, the NACK gate and the
// reader, as the peer code wires them.
struct Viewer {
    tz::ManualClock clock;
    std::shared_ptr<tz::RateEstimator> estimator = std::make_shared<tz::RateEstimator>(clock, kCeilingKbps, kFloorKbps);
    std::shared_ptr<tz::RtcpReader> reader = std::make_shared<tz::RtcpReader>(kSsrc, [] { return uint64_t(0xE000000012345678ull); });
    std::shared_ptr<tz::RetransmissionGate> gate;
    rtc::message_ptr packet = rtc::make_message(1200, rtc::Message::Binary);
    uint16_t rtpSequence = 1000;
    uint64_t sentPackets = 0;

    Viewer() {
        reader->setEstimator(estimator);
        gate = std::make_shared<tz::RetransmissionGate>(
            clock, kSsrc, [e = estimator] { return e->estimateKbps(); }, tz::RetransmissionGate::Settings{},
            [s = estimator->sentPackets()](uint16_t sequence) { s->onResent(sequence); },
            [e = estimator] { return e->queueMs(); });
        gate->addToChain(reader);
        auto& p = *packet;
        p[0] = std::byte{0x80};
        p[1] = std::byte{96};
        for (int i = 0; i < 4; ++i) p[8 + i] = std::byte((kSsrc >> (24 - 8 * i)) & 0xFF);
        // Past its first seconds, so that every kind of feedback counts.
        estimator->setRembTrusted(true);
        clock.advanceMs(6000);
        estimator->onSent(0, 0);
    }

    // One packet leaves now, eight to a frame.
    void send() {
        auto& p = *packet;
        p[2] = std::byte(rtpSequence >> 8);
        p[3] = std::byte(rtpSequence & 0xFF);
        rtc::message_vector batch{packet};
        gate->outgoing(batch, nullptr);
        estimator->sentPackets()->onSent(rtpSequence, uint32_t(sentPackets / 8), p.size(), clock.ticksNow());
        ++rtpSequence;
        ++sentPackets;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Chain chain;
    Viewer viewer;
    tz::fuzz::Script script(data, size);
    uint64_t compounds = 0;
    while (!script.done()) {
        const int packets = script.u8() % 64;
        const int64_t gapUs = int64_t(script.u8()) * 250;
        const std::string_view compound = script.bytes(script.u16());
        for (int i = 0; i < packets; ++i) {
            viewer.clock.advanceTicks(viewer.clock.ticksPerSecond() * gapUs / 1'000'000);
            viewer.send();
        }
        viewer.estimator->onSent(viewer.sentPackets, viewer.sentPackets * 1200);
        const auto* bytes = reinterpret_cast<const std::byte*>(compound.data());
        std::vector<rtc::message_ptr> resent;
        // The library's handlers leave the compound as it is; the gate may rewrite it.
        rtc::message_vector messages{rtc::make_message(bytes, bytes + compound.size(), rtc::Message::Control)};
        chain.head->incomingChain(messages, [&](rtc::message_ptr m) { resent.push_back(std::move(m)); });
        viewer.gate->incomingChain(messages, nullptr);
        ++compounds;

        for (const auto& m : resent) {
            FUZZ_CHECK(m && m->size() >= 12);
            FUZZ_CHECK((std::to_integer<uint8_t>((*m)[0]) >> 6) == 2);
        }
        const auto s = viewer.reader->snapshot();
        FUZZ_CHECK(s.remb >= -1);
        FUZZ_CHECK(s.cumulativeLost >= 0 && s.cumulativeLost <= 0x7FFFFF);
        FUZZ_CHECK(!s.hasRoundTrip || (s.roundTripMs >= 0 && s.roundTripMs <= 10000.0));
        FUZZ_CHECK(s.reportCount <= compounds);
        // Whatever the browser says, the estimate stays between its floor and its ceiling,
        // and what it keeps stays within its bounds.
        const auto path = viewer.estimator->snapshot();
        FUZZ_CHECK(path.estimateKbps >= kFloorKbps && path.estimateKbps <= kCeilingKbps);
        FUZZ_CHECK(path.mediaKbps <= path.estimateKbps);
        FUZZ_CHECK(!path.lossPercent || (*path.lossPercent >= 0 && *path.lossPercent <= 100));
        FUZZ_CHECK(viewer.estimator->heldEntries() <= 20000);
        (void)viewer.estimator->queueMs();
    }
    return 0;
}
