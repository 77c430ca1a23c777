// A viewer's RTCP compound through the whole incoming video chain: sender reports, NACK
// retransmissions, PLI/FIR and the reader of reports, NACKs, REMB and transport feedback,
// which feeds the viewer's rate estimate.
#include "FuzzSupport.h"
#include "peers/ByteCounter.h"
#include "peers/CodecPacketizer.h"
#include "congestion/RateEstimator.h"
#include "peers/RtcpReader.h"

#include <rtc/rtc.hpp>

namespace {

constexpr uint32_t kSsrc = 0x11223344;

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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Chain chain;
    tz::RtcpReader reader(kSsrc, [] { return uint64_t(0xE000000012345678ull); });
    // A viewer's estimate past its first seconds, so that every kind of feedback counts.
    static tz::ManualClock clock;
    clock.advanceMs(6000);
    auto estimator = std::make_shared<tz::RateEstimator>(clock, 4000);
    estimator->setRembTrusted(true);
    estimator->onSent(100, 120000);
    clock.advanceMs(6000);
    estimator->onSent(700, 840000);
    // Packets with transport sequence numbers 1 to 64, eight to a frame, for feedback to report.
    for (uint16_t i = 0; i < 64; ++i) estimator->sentPackets()->onSent(uint16_t(1000 + i), i / 8, 1200, clock.ticksNow());
    reader.setEstimator(estimator);
    std::vector<rtc::message_ptr> resent;
    rtc::message_vector batch{rtc::make_message(reinterpret_cast<const std::byte*>(data),
                                                reinterpret_cast<const std::byte*>(data) + size,
                                                rtc::Message::Control)};
    chain.head->incomingChain(batch, [&](rtc::message_ptr m) { resent.push_back(std::move(m)); });
    reader.incoming(batch, nullptr);

    for (const auto& m : resent) {
        FUZZ_CHECK(m && m->size() >= 12);
        FUZZ_CHECK((std::to_integer<uint8_t>((*m)[0]) >> 6) == 2);
    }
    const auto s = reader.snapshot();
    FUZZ_CHECK(s.remb >= -1);
    FUZZ_CHECK(s.cumulativeLost >= 0 && s.cumulativeLost <= 0x7FFFFF);
    FUZZ_CHECK(!s.hasRoundTrip || (s.roundTripMs >= 0 && s.roundTripMs <= 10000.0));
    FUZZ_CHECK(s.reportCount <= 1);
    // Whatever the browser says, the estimate stays between its floor and its ceiling.
    const uint32_t estimate = estimator->estimateKbps();
    FUZZ_CHECK(estimate >= 60 && estimate <= 4000);
    return 0;
}
