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

// Counts the messages that enter the chain and keeps a copy of the last one.
struct CountingHandler : rtc::MediaHandler {
    int frames = 0;
    binary last;
    const rtc::Message* lastMessage = nullptr;
    void outgoing(rtc::message_vector& messages, const rtc::message_callback&) override {
        frames += int(messages.size());
        if (messages.empty()) return;
        last.assign(messages.back()->begin(), messages.back()->end());
        lastMessage = messages.back().get();
    }
};

// As libdatachannel's: a track not open yet runs the frame through its chain and fails
// where the packets would leave ("Track is not open"); a closed one refuses it before
// the chain ("Track is closed").
TEST(Track, SendingFailsAsTheLibrarysDoes) {
    const auto impl = videoTrackImpl();
    const auto track = std::make_shared<rtc::Track>(impl);
    auto handler = std::make_shared<CountingHandler>();
    track->setMediaHandler(handler);
    EXPECT_EQ(track->mid(), "video");
    EXPECT_FALSE(track->isOpen());
    const byte data[4] = {};
    auto message = [&](auto send) {
        try {
            send();
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string("sent");
    };
    EXPECT_EQ(message([&] { track->sendFrame(binary(10), rtc::FrameInfo(0)); }), "Track is not open");
    EXPECT_EQ(message([&] { track->sendFrame(data, sizeof data, rtc::FrameInfo(0)); }), "Track is not open");
    EXPECT_EQ(message([&] { track->send(data, sizeof data); }), "Track is not open");
    EXPECT_EQ(handler->frames, 3);

    impl->open();
    EXPECT_EQ(message([&] { track->sendFrame(data, sizeof data, rtc::FrameInfo(0)); }), "sent");
    EXPECT_EQ(handler->frames, 4);

    // A packet handed over as bytes (as a pacer does): the same bytes go through the
    // chain, in a message the track reuses once nobody holds it.
    const byte first[4] = {byte{1}, byte{2}, byte{3}, byte{4}}, second[3] = {byte{9}, byte{8}, byte{7}};
    EXPECT_EQ(message([&] { track->send(first, sizeof first); }), "sent");
    EXPECT_EQ(handler->last, binary(first, first + 4));
    const rtc::Message* reused = handler->lastMessage;
    EXPECT_EQ(message([&] { track->send(second, sizeof second); }), "sent");
    EXPECT_EQ(handler->last, binary(second, second + 3));
    EXPECT_EQ(handler->lastMessage, reused);
    EXPECT_EQ(handler->frames, 6);

    track->close();
    EXPECT_TRUE(track->isClosed());
    EXPECT_EQ(message([&] { track->sendFrame(binary(10), rtc::FrameInfo(0)); }), "Track is closed");
    EXPECT_EQ(message([&] { track->sendFrame(data, sizeof data, rtc::FrameInfo(0)); }), "Track is closed");
    EXPECT_EQ(message([&] { track->send(first, sizeof first); }), "Track is closed");
    EXPECT_EQ(handler->frames, 6);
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
