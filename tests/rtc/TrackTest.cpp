#include "trackimpl.hpp"

#include <rtc/track.hpp>

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using rtc::binary;
using rtc::byte;

constexpr uint32_t kOurs = 0x01020304, kOther = 0x0A0B0C0D;

void put32(binary& p, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[at + i] = byte((v >> (24 - 8 * i)) & 0xFF);
}

// One RTCP packet: header with count/format and type, the sender SSRC, then `words` of body.
binary packet(unsigned count, unsigned type, std::vector<uint32_t> words) {
    binary p(8 + 4 * words.size());
    p[0] = byte(0x80 | count);
    p[1] = byte(type);
    const size_t length = p.size() / 4 - 1;
    p[2] = byte(length >> 8);
    p[3] = byte(length & 0xFF);
    put32(p, 4, 0x99999999);
    for (size_t i = 0; i < words.size(); ++i) put32(p, 8 + 4 * i, words[i]);
    return p;
}


binary join(std::initializer_list<binary> parts) {
    binary out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A track without a connection: the connection's side of it is driven by hand.
std::shared_ptr<rtc::impl::TrackImpl> videoTrackImpl() {
    rtc::Description::Video video("video");
    video.addH264Codec(96);
    video.addSSRC(kOurs, "cname");
    return std::make_shared<rtc::impl::TrackImpl>(std::weak_ptr<rtc::impl::PeerConnectionImpl>(), video);
}

TEST(Track, RtcpIsRoutedByTheSsrcsItConcerns) {
    const auto track = videoTrackImpl();
    auto rr = [](uint32_t ssrc) { return packet(1, 201, {ssrc, 0, 0, 0, 0, 0}); };
    auto sr = [](uint32_t ssrc) { return packet(1, 200, {0, 0, 0, 0, 0, ssrc, 0, 0, 0, 0, 0}); };
    const struct {
        const char* what;
        binary rtcp;
        bool ours;
    } cases[] = {
        {"receiver report about us", rr(kOurs), true},
        {"receiver report about another stream", rr(kOther), false},
        {"sender report block about us", sr(kOurs), true},
        {"receiver report without blocks", packet(0, 201, {}), false},
        {"PLI for us", packet(1, 206, {kOurs}), true},
        {"PLI for another stream", packet(1, 206, {kOther}), false},
        {"generic NACK for us", packet(1, 205, {kOurs, 0x03E80000}), true},
        {"FIR naming us in its entry", packet(4, 206, {0, kOurs, 0x01000000}), true},
        {"REMB listing us", packet(15, 206, {0, 0x52454D42, 0x02000001, kOther, kOurs}), true},
        {"REMB listing others", packet(15, 206, {0, 0x52454D42, 0x01000001, kOther}), false},
        {"our block in the second packet of a compound", join({rr(kOther), packet(1, 206, {kOurs})}), true},
        {"length beyond the end", [&] { auto p = rr(kOurs); p[3] = byte{40}; return p; }(), false},
        {"wrong version", [&] { auto p = rr(kOurs); p[0] = byte{0x41}; return p; }(), false},
    };
    for (const auto& c : cases) EXPECT_EQ(track->concernsSsrcs(c.rtcp.data(), c.rtcp.size()), c.ours) << c.what;
}

TEST(Track, ClosedTrackRefusesFrames) {
    const auto track = std::make_shared<rtc::Track>(videoTrackImpl());
    EXPECT_EQ(track->mid(), "video");
    EXPECT_FALSE(track->isOpen());
    EXPECT_THROW(track->sendFrame(binary(10), rtc::FrameInfo(0)), std::runtime_error);
    const byte data[4] = {};
    EXPECT_THROW(track->sendFrame(data, sizeof data, rtc::FrameInfo(0)), std::runtime_error);
}

TEST(Track, OpensOnceAndClosesOnce) {
    const auto impl = videoTrackImpl();
    rtc::Track track(impl);
    int opened = 0, closed = 0;
    track.onOpen([&] { ++opened; });
    track.onClosed([&] {
        ++closed;
        throw std::runtime_error("a callback that throws stays inside");
    });
    impl->open();
    impl->open();
    EXPECT_TRUE(track.isOpen());
    impl->closedByTransport();
    impl->closedByTransport();
    impl->open(); // a closed track stays closed
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(closed, 1);
    EXPECT_FALSE(track.isOpen());
    EXPECT_TRUE(track.isClosed());
}

} // namespace
