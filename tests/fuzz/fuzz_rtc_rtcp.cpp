// A viewer's RTCP compound as our WebRTC layer routes it once SRTCP has let it in (the
// peer chooses every byte of it): to each open track whose SSRCs it speaks about, through
// that track's handlers (sender reports, NACK answers, picture-loss requests).
#include "FuzzSupport.h"
#include "remote.hpp"
#include "trackimpl.hpp"

#include <rtc/rtc.hpp>

#include <algorithm>

namespace {

using rtc::Description;
using rtc::impl::TrackImpl;

constexpr uint32_t kVideoSsrc = 0x11223344, kAudioSsrc = 0x55667788;

// The chain's last handler: what reached it, as it arrived.
struct Recorder final : rtc::MediaHandler {
    std::vector<rtc::binary> seen;
    void incoming(rtc::message_vector& messages, const rtc::message_callback&) override {
        for (const auto& m : messages)
            if (m) seen.emplace_back(m->begin(), m->end());
    }
};

struct Track {
    std::shared_ptr<TrackImpl> track;
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::vector<uint32_t> ssrcs;
};

// A video track with the library's handlers and a few frames sent (for NACKs to find),
// an audio track, and a track that announces no SSRC (every compound concerns it).
struct Tracks {
    std::vector<Track> tracks;
    std::vector<std::shared_ptr<TrackImpl>> impls;
    Tracks() {
        Description::Video video("video");
        video.addH264Codec(96);
        video.addSSRC(kVideoSsrc, std::string("c"));
        Description::Audio audio("audio");
        audio.addOpusCodec(111);
        audio.addSSRC(kAudioSsrc, std::string("c"));
        Description::Video bare("bare");
        bare.addH264Codec(96);
        for (const Description::Media& media : std::vector<Description::Media>{video, audio, bare}) {
            Track t;
            t.track = std::make_shared<TrackImpl>(std::weak_ptr<rtc::impl::PeerConnectionImpl>{}, media);
            t.ssrcs = media.getSSRCs();
            tracks.push_back(t);
        }
        auto config = std::make_shared<rtc::RtpPacketizationConfig>(kVideoSsrc, "c", 96, 90000);
        auto head = std::make_shared<rtc::H264RtpPacketizer>(rtc::NalUnit::Separator::StartSequence, config, 1200);
        head->addToChain(std::make_shared<rtc::RtcpSrReporter>(config));
        head->addToChain(std::make_shared<rtc::RtcpNackResponder>(64));
        head->addToChain(std::make_shared<rtc::PliHandler>([] {}));
        head->addToChain(tracks[0].recorder);
        tracks[0].track->setMediaHandler(head);
        tracks[1].track->setMediaHandler(tracks[1].recorder);
        tracks[2].track->setMediaHandler(tracks[2].recorder);
        for (auto& t : tracks) {
            t.track->open();
            impls.push_back(t.track);
        }
        // Nothing leaves (the track has no connection); the responder keeps the packets.
        for (uint32_t i = 0; i < 3; ++i) {
            rtc::binary frame(3000, std::byte{0x41});
            frame[3] = std::byte{1};
            frame[4] = std::byte{0x65};
            frame[0] = frame[1] = frame[2] = std::byte{0};
            tracks[0].track->sendFrame(frame, rtc::FrameInfo(i * 3000));
        }
    }
};

// The length of the compound's first packet when it is a whole RTCP packet, else 0.
size_t firstPacket(const rtc::byte* data, size_t size) {
    if (size < 4 || (std::to_integer<unsigned>(data[0]) >> 6) != 2) return 0;
    const size_t length = (size_t(std::to_integer<unsigned>(data[2]) << 8 | std::to_integer<unsigned>(data[3])) + 1) * 4;
    return length <= size ? length : 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Tracks t;
    const auto* bytes = reinterpret_cast<const rtc::byte*>(data);
    (void)rtc::impl::datagramKind(bytes, size);
    const rtc::binary packet(bytes, bytes + size);
    for (auto& track : t.tracks) track.recorder->seen.clear();
    rtc::impl::deliverRtcp(t.impls, packet);

    const size_t first = firstPacket(bytes, size);
    for (const auto& track : t.tracks) {
        const bool concerns = rtc::impl::rtcpConcerns(bytes, size, track.ssrcs);
        // A compound reaches a track once, as it came, exactly when it concerns it.
        FUZZ_CHECK(track.recorder->seen.size() == (concerns ? 1u : 0u));
        if (concerns) FUZZ_CHECK(track.recorder->seen[0] == packet);
        if (track.ssrcs.empty()) continue;
        // Packet by packet: the whole concerns a track when one of its packets does.
        if (first == 0) {
            FUZZ_CHECK(!concerns);
        } else {
            const bool head = rtc::impl::rtcpConcerns(bytes, first, track.ssrcs);
            const bool rest = rtc::impl::rtcpConcerns(bytes + first, size - first, track.ssrcs);
            FUZZ_CHECK(concerns == (head || rest));
        }
    }
    return 0;
}
