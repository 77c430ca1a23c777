// PeerManager with real connections of our WebRTC layer (run inside a private
// network namespace): offers, answers, candidates, limits, routing and statistics.
#include "broadcast/TrackPolicy.h"
#include "net/SignalingMessages.h"
#include "peers/LossSimulator.h"
#include "peers/PeerManager.h"

#include "LogCapture.h"
#include "SdpSections.h"
#include "SignalingSink.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <thread>
#include <tuple>

using namespace tz;
using nlohmann::json;

namespace {

// Holds a manager whose callbacks and outgoing messages are recorded in vectors. The library calls
// in from its own threads, so the vectors and the counter are written under the mutex and read
// through helpers that return copies. Time comes from a manual clock, which makes the rates in the
// statistics exact.
class PeerManagerTest : public ::testing::Test {
protected:
    PeerManagerTest() {
        manager = std::make_unique<PeerManager>(
            routeViewer,
            PeerCallbacks{
                [this](TrackId t) {
                    std::lock_guard lock(mutex);
                    keyFrames.push_back(int(t));
                },
                [this] {
                    std::lock_guard lock(mutex);
                    ++viewersChanged;
                },
                {},
                {}},
            clock);
        manager->setSignaling(signaling);
    }
    // The manager goes first, while the mutex and the vectors that its callbacks write to still
    // exist.
    ~PeerManagerTest() override { manager.reset(); }

    std::vector<json> sentOfType(const std::string& type) {
        std::lock_guard lock(mutex);
        std::vector<json> out;
        // A message without "t" reads as an empty type and is skipped instead of throwing.
        for (const auto& m : sent)
            if (m.value("t", "") == type) out.push_back(m);
        return out;
    }
    // The texts as they went out, for the checks of the wire form.
    std::vector<std::string> sentTextsOfType(const std::string& type) {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        // The same index serves both vectors because the sink pushes to both under one lock.
        for (size_t i = 0; i < sent.size(); ++i)
            if (sent[i].value("t", "") == type) out.push_back(sentTexts[i]);
        return out;
    }
    // The offer leaves from the library's thread once join() has returned: waits for it.
    std::string offerFor(const std::string& id) {
        // Waits up to 500 x 10 ms, 5 seconds, and then returns an empty string. The first match
        // wins and sent is not cleared, so after a rejoin under the same id this still returns the
        // earlier connection's offer.
        for (int i = 0; i < 500; ++i) {
            for (const auto& m : sentOfType("offer"))
                if (m["to"] == id) return m["sdp"];
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return {};
    }
    std::vector<int> takeKeyFrames() {
        std::lock_guard lock(mutex);
        // Empties the record, so that the next call shows only the requests made in between.
        return std::exchange(keyFrames, {});
    }

    // An answer our layer accepts; `videoLine` is the m=video line.
    static std::string answer(const std::string& videoLine) {
        // Both sections get the same ICE and DTLS lines, since they are bundled on one transport.
        // The text lacks these attributes in the answer that a test below wants rejected.
        const std::string transport =
            "a=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
            "a=fingerprint:sha-256 "
            "AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99\r\n"
            "a=setup:active\r\na=rtcp-mux\r\n";
        // The video line is followed by a line ending, so a caller may pass further attribute
        // lines with it and they land in the video section. The text ends with the audio section,
        // where appended lines such as candidates go. The rtpmap lines list the same four types
        // whatever the m= line accepts.
        return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE video audio\r\n" + videoLine +
               "\r\nc=IN IP4 0.0.0.0\r\na=mid:video\r\na=recvonly\r\n" + transport +
               "a=rtpmap:45 AV1/90000\r\na=rtpmap:96 H264/90000\r\na=rtpmap:97 H264/90000\r\n"
               "a=rtpmap:98 H264/90000\r\n"
               "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=mid:audio\r\na=recvonly\r\n" +
               transport + "a=rtpmap:111 opus/48000/2\r\n";
    }

    ManualClock clock;
    std::mutex mutex;
    // Parsing here makes a message that is not valid JSON fail at the moment it is sent. Returning
    // true reports the text as accepted.
    test::SignalingSink signaling{[this](const std::string& text) {
        std::lock_guard lock(mutex);
        sent.push_back(json::parse(text));
        sentTexts.push_back(text);
        return true;
    }};
    std::vector<json> sent;
    std::vector<std::string> sentTexts;
    std::vector<int> keyFrames;
    int viewersChanged = 0;
    // Declared last, because it is built with the clock and calls back into the members above.
    std::unique_ptr<PeerManager> manager;
};

const rtc::Description::Media* videoSection(const rtc::Description& d) { return test::mediaSection(d, "video"); }

EncodedFrame makeFrame(int64_t timestamp, bool key, Codec codec = Codec::H264) {
    // Static because the frame holds a bare pointer to these bytes and must stay valid after the
    // return. Key and delta frames share them: only the flag tells them apart.
    static const uint8_t data[] = {0, 0, 0, 1, 0x65, 0x88, 0x84};
    EncodedFrame f;
    f.data = data;
    f.size = sizeof(data);
    f.timestamp = timestamp;
    f.keyframe = key;
    f.codec = codec;
    return f;
}

} // namespace

TEST_F(PeerManagerTest, OfferWithDefaultLevelAndSoundMessage) {
    test::LogCapture log;
    // Set before the join, when there is no viewer to tell. The single "aud" message expected at
    // the end is therefore the one that the join sends.
    manager->setSoundOffered(true);
    manager->join("v1", "Ana");
    EXPECT_TRUE(log.has("Peer v1 (Ana): entrou, criando oferta"));
    const std::string sdp = offerFor("v1");
    ASSERT_FALSE(sdp.empty());
    EXPECT_NE(sdp.find("\r\n"), std::string::npos);

    rtc::Description offer(sdp, rtc::Description::Type::Offer);
    const auto* video = videoSection(offer);
    ASSERT_NE(video, nullptr);
    EXPECT_EQ(video->payloadTypes(), (std::vector<int>{96, 97, 98}));
    EXPECT_EQ(video->direction(), rtc::Description::Direction::SendOnly);
    // The default level 32 is written as hex 20 after each type's profile prefix: 640c, 6400 and
    // 42e0.
    const std::pair<int, const char*> fmtps[] = {
        {96, "profile-level-id=640c20;packetization-mode=1;level-asymmetry-allowed=1"},
        {97, "profile-level-id=640020;packetization-mode=1;level-asymmetry-allowed=1"},
        {98, "profile-level-id=42e020;packetization-mode=1;level-asymmetry-allowed=1"},
    };
    for (auto [pt, fmtp] : fmtps) {
        SCOPED_TRACE(pt);
        const auto* map = video->rtpMap(pt);
        ASSERT_NE(map, nullptr);
        EXPECT_EQ(map->format, "H264");
        EXPECT_EQ(map->fmtps, std::vector<std::string>{fmtp});
        for (const char* fb : {"ccm fir", "nack", "nack pli", "goog-remb", "transport-cc"})
            EXPECT_NE(std::find(map->rtcpFbs.begin(), map->rtcpFbs.end(), fb), map->rtcpFbs.end()) << fb;
    }
    // The additions to the video section: the playout-delay, send-time and transport-wide
    // sequence number extensions.
    const size_t audioAt = sdp.find("m=audio");
    for (const char* extmap :
         {"a=extmap:1 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay\r\n",
          "a=extmap:2 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time\r\n",
          "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"}) {
        // A missing line gives npos, the largest size_t, so the first comparison fails for it.
        // Together the two comparisons place the line after m=video and before m=audio, in the
        // video section.
        const size_t extmapAt = sdp.find(extmap);
        EXPECT_LT(extmapAt, audioAt) << extmap;
        EXPECT_GT(extmapAt, sdp.find("m=video")) << extmap;
    }
    EXPECT_NE(sdp.find(" cname:vazezizidar\r\n"), std::string::npos);
    EXPECT_NE(sdp.find(" msid:vazezizidar video\r\n"), std::string::npos);
    EXPECT_NE(sdp.find(" msid:vazezizidar-audio audio\r\n"), std::string::npos);
    EXPECT_NE(sdp.find("a=rtpmap:111 opus/48000/2\r\n"), std::string::npos);
    EXPECT_NE(sdp.find("a=fmtp:111 minptime=10;maxaveragebitrate=96000;stereo=1;sprop-stereo=1\r\n"),
              std::string::npos);

    const auto aud = sentTextsOfType("aud");
    ASSERT_EQ(aud.size(), 1u);
    // The exact text is compared: no spaces, and keys in alphabetical order.
    EXPECT_EQ(aud[0], R"({"on":true,"t":"aud","to":"v1"})");
}

TEST_F(PeerManagerTest, OfferWithAv1LevelPutsAv1First) {
    // Both levels are set before the join, which creates the offer from them.
    manager->setAv1Level(8);
    manager->setH264Level(51);
    manager->join("v1", "Ana");
    rtc::Description offer(offerFor("v1"), rtc::Description::Type::Offer);
    const auto* video = videoSection(offer);
    ASSERT_NE(video, nullptr);
    EXPECT_EQ(video->payloadTypes(), (std::vector<int>{45, 96, 97, 98}));
    const auto* av1 = video->rtpMap(45);
    ASSERT_NE(av1, nullptr);
    EXPECT_EQ(av1->format, "AV1");
    EXPECT_EQ(av1->fmtps, std::vector<std::string>{"profile=0;level-idx=8;tier=0"});
    EXPECT_NE(std::find(av1->rtcpFbs.begin(), av1->rtcpFbs.end(), "ccm fir"), av1->rtcpFbs.end());
    // The first 23 characters are the 17 of "profile-level-id=" and six hex digits. Level 51 is
    // hex 33, hence 640c33.
    EXPECT_EQ(video->rtpMap(96)->fmtps[0].substr(0, 23), "profile-level-id=640c33");
}

TEST_F(PeerManagerTest, AnswerPayloadTypeChoice) {
    // With AV1 in the offer, the log line for a usable answer also tells whether AV1 was accepted
    // or refused.
    manager->setAv1Level(8);
    struct Case {
        const char* id;
        const char* mline;
        const char* logLine;
        bool failed;
    };
    // An H.264 type is needed even where AV1 is accepted: "c" takes both and works, while "d"
    // takes AV1 alone and fails. In "e" the port 0 rejects the section, so the types listed after
    // it do not count.
    const Case cases[] = {
        {"a", "m=video 9 UDP/TLS/RTP/SAVPF 98 97", "Peer a: H.264 com payload type 97 (6400); AV1 recusado", false},
        {"b", "m=video 9 UDP/TLS/RTP/SAVPF 98", "Peer b: H.264 com payload type 98 (42e0); AV1 recusado", false},
        {"c", "m=video 9 UDP/TLS/RTP/SAVPF 45 96", "Peer c: H.264 com payload type 96 (640c); AV1 aceito", false},
        {"d", "m=video 9 UDP/TLS/RTP/SAVPF 45",
         "Peer d: o navegador recusou o vídeo (nenhum H.264 compatível)", true},
        {"e", "m=video 0 UDP/TLS/RTP/SAVPF 96 97",
         "Peer e: o navegador recusou o vídeo (nenhum H.264 compatível)", true},
    };
    test::LogCapture log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        manager->join(c.id, "x");
        manager->applyAnswer(c.id, answer(c.mline));
        EXPECT_TRUE(log.has(c.logLine));
        auto peer = manager->findPeer(c.id);
        ASSERT_NE(peer, nullptr);
        EXPECT_EQ(peer->failed.load(), c.failed);
        EXPECT_EQ(peer->negotiated.load(), !c.failed);
    }
    EXPECT_TRUE(log.hasSubstring("Peer a: resposta do navegador: m=video 9 UDP/TLS/RTP/SAVPF 98 97 | "
                                 "a=rtpmap:45 AV1/90000 | "));
    // The choice has to reach both the RTP configuration and the packetizer, or packets could
    // leave with a type the browser did not accept.
    EXPECT_EQ(manager->findPeer("a")->videoConfig->payloadType, 97);
    EXPECT_EQ(manager->findPeer("a")->packetizer->h264PayloadType(), 97);
    EXPECT_TRUE(manager->findPeer("c")->av1Accepted);
    EXPECT_FALSE(manager->findPeer("a")->av1Accepted);

    // Failed viewers stay in the list until this call, which is why the loop above could still
    // find "d" and "e". Of five viewers, three remain.
    manager->removeFailed();
    EXPECT_TRUE(log.has("Peer d: removido após falha"));
    EXPECT_TRUE(log.has("Peer e: removido após falha"));
    EXPECT_EQ(manager->findPeer("d"), nullptr);
    EXPECT_NE(manager->findPeer("a"), nullptr);
    EXPECT_EQ(manager->summary().viewers, 3u);

    // Without an AV1 offer the summary of the choice carries no AV1 part.
    manager->setAv1Level(std::nullopt);
    manager->join("f", "x");
    // The answer lists 45 although this offer had no AV1. That does not count as acceptance.
    manager->applyAnswer("f", answer("m=video 9 UDP/TLS/RTP/SAVPF 45 97"));
    EXPECT_TRUE(log.has("Peer f: H.264 com payload type 97 (6400)"));
    EXPECT_FALSE(manager->findPeer("f")->av1Accepted);

    // The playout delay goes into the packets only for a browser that kept it.
    EXPECT_EQ(manager->findPeer("f")->videoConfig->playoutDelayId, 0);
    manager->join("h", "x");
    // The extension line travels inside the video line argument, which puts it in the video
    // section, where it counts.
    manager->applyAnswer("h", answer("m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
                                     "a=extmap:1 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay"));
    EXPECT_EQ(manager->findPeer("h")->videoConfig->playoutDelayId, 1);
    EXPECT_EQ(manager->findPeer("h")->videoConfig->playoutDelayMin, 0);
    EXPECT_EQ(manager->findPeer("h")->videoConfig->playoutDelayMax, 0);

    // An answer the library rejects marks the peer failed.
    manager->join("g", "x");
    // This answer has no ICE credentials and no fingerprint, so the library refuses it.
    manager->applyAnswer("g", "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n");
    EXPECT_TRUE(log.hasSubstring("Peer g: resposta recusada: "));
    EXPECT_TRUE(manager->findPeer("g")->failed);
    // An answer for an unknown viewer is dropped without a log line, as can happen when it arrives
    // after the viewer has left.
    manager->applyAnswer("nobody", answer("m=video 9 UDP/TLS/RTP/SAVPF 96"));
    EXPECT_FALSE(log.hasSubstring("Peer nobody"));
}

// What the track policy reads: per track, whether its negotiated viewers all accepted
// AV1 and all accepted an H.264 High profile (an answer with only 98 did not).
TEST_F(PeerManagerTest, CodecViewPerTrackFollowsAnswersAndRoutes) {
    using View = TrackCodecView;
    // Asks for a fresh summary at each call, since the view changes with each answer, wish and
    // departure. A track without negotiated viewers gives false for all three values, not a true
    // that holds for an empty set.
    auto view = [&](TrackId t) {
        const View v = manager->summary().codecs[size_t(t)];
        return std::tuple{v.seen, v.allAcceptAv1, v.allAcceptHigh};
    };
    manager->setAv1Level(8);
    manager->join("a", "x");
    manager->applyAnswer("a", answer("m=video 9 UDP/TLS/RTP/SAVPF 45 96 97 98"));
    EXPECT_EQ(view(TrackId::High), std::tuple(true, true, true));
    EXPECT_EQ(view(TrackId::Low), std::tuple(false, false, false));

    // Not negotiated yet: does not count.
    manager->join("b", "x");
    EXPECT_EQ(view(TrackId::High), std::tuple(true, true, true));
    manager->applyAnswer("b", answer("m=video 9 UDP/TLS/RTP/SAVPF 98"));
    EXPECT_TRUE(manager->findPeer("a")->h264HighAccepted);
    EXPECT_FALSE(manager->findPeer("b")->h264HighAccepted);
    // One viewer is enough to turn a flag off: "b" accepted 98 alone, which is neither AV1 nor
    // High, while "a" still accepts both.
    EXPECT_EQ(view(TrackId::High), std::tuple(true, false, false));

    // The 98-only viewer moves to the low track: the high track is all High again.
    manager->setWish("b", ViewerQuality::Low, 360, false);
    EXPECT_EQ(view(TrackId::High), std::tuple(true, true, true));
    EXPECT_EQ(view(TrackId::Low), std::tuple(true, false, false));

    // 98 after 97 in the answer: 97 wins, so High is accepted.
    manager->join("c", "x");
    manager->applyAnswer("c", answer("m=video 9 UDP/TLS/RTP/SAVPF 98 97"));
    manager->setWish("c", ViewerQuality::Low, 360, false);
    // The low track now has "b" without High and "c" with it, so the flag stays false. Once "b"
    // leaves, High becomes true, but AV1 does not, because the answer of "c" had no 45.
    EXPECT_EQ(view(TrackId::Low), std::tuple(true, false, false));
    manager->leave("b");
    EXPECT_EQ(view(TrackId::Low), std::tuple(true, false, true));
    manager->leave("c");
    EXPECT_EQ(view(TrackId::Low), std::tuple(false, false, false));
}

TEST_F(PeerManagerTest, SixViewersAtMostAndRejoinReplaces) {
    test::LogCapture log;
    for (int i = 1; i <= 6; ++i) manager->join("v" + std::to_string(i), "n");
    manager->join("v7", "n");
    EXPECT_TRUE(log.has("Peer v7: recusado, já há 6 espectadores"));
    EXPECT_EQ(manager->findPeer("v7"), nullptr);
    // Waiting for all six offers first gives the next check its value: by then an offer for "v7"
    // would have had time to go out too.
    for (int i = 1; i <= 6; ++i) EXPECT_FALSE(offerFor("v" + std::to_string(i)).empty()) << i;
    for (const auto& offer : sentOfType("offer")) EXPECT_NE(offer["to"], "v7");

    // Holding the pointer keeps the replaced peer alive, so that its active flag can be read after
    // the new one has taken its place.
    auto old = manager->findPeer("v3");
    // All six places are taken here. The rejoin still succeeds because it replaces its own old
    // entry instead of asking for a seventh.
    manager->join("v3", "n"); // same id: a fresh connection, not a refusal
    EXPECT_FALSE(old->active);
    auto fresh = manager->findPeer("v3");
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh, old);
    EXPECT_TRUE(fresh->active);
    EXPECT_EQ(log.count("Peer v3: recusado, já há 6 espectadores"), 0u);

    manager->leave("v1");
    EXPECT_TRUE(log.has("Peer v1: saiu"));
    manager->join("v7", "n");
    EXPECT_NE(manager->findPeer("v7"), nullptr);
    EXPECT_EQ(manager->summary().viewers, 6u);

    // The viewer is removed at once, and the message goes out without waiting for the server to
    // confirm.
    manager->kick("v2");
    EXPECT_TRUE(log.has("Peer v2: expulso pelo dono"));
    EXPECT_EQ(sentTextsOfType("kick").at(0), R"({"t":"kick","to":"v2"})");
    EXPECT_EQ(manager->findPeer("v2"), nullptr);

    manager->dropAll();
    EXPECT_EQ(manager->summary().viewers, 0u);
}

TEST_F(PeerManagerTest, CandidatesAndLocalCandidatesGoOut) {
    test::LogCapture log;
    manager->join("v1", "n");
    const std::string good = "candidate:1 1 udp 2122260223 198.18.0.2 5000 typ host";
    manager->addRemoteCandidate("nobody", good, "video");
    EXPECT_FALSE(log.hasSubstring("nobody"));
    // A candidate belongs to the viewer's answer: none is taken before it.
    manager->addRemoteCandidate("v1", good, "video");
    EXPECT_TRUE(log.hasSubstring("Peer v1: candidato ignorado (" + good + "): "));
    log.clear();
    manager->applyAnswer("v1", answer("m=video 9 UDP/TLS/RTP/SAVPF 96"));
    // A malformed candidate is logged and dropped, and the viewer stays usable: the good one right
    // after it is accepted.
    manager->addRemoteCandidate("v1", "nonsense", "video");
    EXPECT_TRUE(log.hasSubstring("Peer v1: candidato ignorado (nonsense): "));
    manager->addRemoteCandidate("v1", good, "video");
    EXPECT_FALSE(log.hasSubstring("candidato ignorado (candidate:1"));

    // Gathering in the namespace finds the veth address; each candidate is relayed.
    for (int i = 0; i < 200 && sentOfType("cand").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto cands = sentOfType("cand");
    ASSERT_FALSE(cands.empty());
    EXPECT_EQ(cands[0]["to"], "v1");
    // rfind with position 0 looks at the very start, so this checks a prefix.
    EXPECT_EQ(cands[0]["cand"].get<std::string>().rfind("candidate:", 0), 0u);
    EXPECT_FALSE(cands[0]["mid"].get<std::string>().empty());
    // On the wire as the signaling vocabulary writes it: compact, keys in order.
    EXPECT_EQ(sentTextsOfType("cand")[0],
              candidateMessage("v1", cands[0]["cand"].get<std::string>(), cands[0]["mid"].get<std::string>()));
}

// A flood of candidates, in the answer or trickled, is cut at one bound per viewer, told once.
TEST_F(PeerManagerTest, CandidatesPastTheBoundAreLeftOutAndToldOnce) {
    const auto candidate = [](int i) {
        return "candidate:" + std::to_string(i) + " 1 udp 2122260223 198.18." + std::to_string(i / 250) + "." +
               std::to_string(i % 250 + 2) + " 5000 typ host";
    };
    const std::string told = "Peer v1: candidatos além do limite ignorados (no máximo 64 por espectador)";
    struct Case {
        int inAnswer, trickled;
        size_t toldLines;
    };
    // The first and third cases fill the bound of 64 exactly and log nothing. The fourth shows
    // that answer and trickle share one count: one candidate after 64 is already too many. The
    // last goes over in both places and is still told once.
    for (const Case c : {Case{0, 64, 0}, Case{0, 200, 1}, Case{64, 0, 0}, Case{64, 1, 1}, Case{300, 50, 1}}) {
        SCOPED_TRACE(std::to_string(c.inAnswer) + " in the answer, " + std::to_string(c.trickled) + " trickled");
        test::LogCapture log;
        manager->join("v1", "n");
        std::string sdp = answer("m=video 9 UDP/TLS/RTP/SAVPF 96");
        for (int i = 0; i < c.inAnswer; ++i) sdp += "a=" + candidate(i) + "\r\n";
        manager->applyAnswer("v1", sdp);
        EXPECT_FALSE(log.hasSubstring("resposta recusada"));
        // Numbering from 1000 keeps these apart from the candidates in the answer, which stop at
        // 299.
        for (int i = 0; i < c.trickled; ++i) manager->addRemoteCandidate("v1", candidate(1000 + i), "video");
        // This is the line for a candidate that the library refuses. Those past the bound must not
        // produce it one by one.
        EXPECT_FALSE(log.hasSubstring("candidato ignorado"));
        EXPECT_EQ(log.count(told), c.toldLines);
        // Each round joins again as a new peer, so the count and the "told" state start afresh.
        manager->leave("v1");
    }
}

TEST_F(PeerManagerTest, WishesRouteAndLog) {
    test::LogCapture log;
    manager->join("v1", "n");
    auto peer = manager->findPeer("v1");
    // Throws away what the join may have asked for, so that the next check sees the effect of the
    // wish alone.
    takeKeyFrames();

    manager->setWish("v1", ViewerQuality::Low, 360, false);
    EXPECT_TRUE(log.has("Peer v1: pediu qualidade leve (tela de 360 px)"));
    EXPECT_TRUE(log.has("Peer v1: trilha Alta -> Baixa"));
    EXPECT_EQ(peer->routedTrack.load(), TrackId::Low);
    // The number is the low track's: a viewer that moves needs a key frame on its new track to
    // start decoding.
    EXPECT_EQ(takeKeyFrames(), std::vector<int>{1});
    EXPECT_EQ(manager->summary().wanted, TrackSet{TrackId::Low});

    log.clear();
    const int before = viewersChanged;
    manager->setWish("v1", ViewerQuality::Low, 360, false); // the same again: nothing
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(viewersChanged, before);

    manager->setWish("v1", ViewerQuality::High, 0, true);
    EXPECT_TRUE(log.has("Peer v1: pediu o som"));
    EXPECT_TRUE(log.has("Peer v1: pediu qualidade alta"));
    EXPECT_TRUE(log.has("Peer v1: trilha Baixa -> Alta"));
    EXPECT_EQ(manager->summary().listeners, 1u);

    // A relayed route holds a high wish to the low track.
    log.clear();
    // The result tells whether the cap changed, so setting the same one again returns false.
    EXPECT_TRUE(manager->setNetworkCap("v1", NetworkCap::Turn));
    EXPECT_FALSE(manager->setNetworkCap("v1", NetworkCap::Turn));
    manager->reroute();
    EXPECT_TRUE(log.has("Peer v1: trilha Alta -> Baixa (conexão pelo TURN)"));
    // The other cap holds a high wish down as well. The wish goes to low and back to high to show
    // that a fresh request does not get past it.
    manager->setNetworkCap("v1", NetworkCap::Loss);
    manager->setWish("v1", ViewerQuality::Low, 0, true);
    manager->setWish("v1", ViewerQuality::High, 0, true);
    EXPECT_EQ(peer->routedTrack.load(), TrackId::Low);

    // Availability: low unavailable sends low wishes to high; both unavailable keeps the choice.
    manager->setNetworkCap("v1", NetworkCap::None);
    manager->setWish("v1", ViewerQuality::Low, 0, true);
    EXPECT_TRUE(manager->setTrackAvailable(TrackId::Low, false));
    manager->reroute();
    EXPECT_EQ(peer->routedTrack.load(), TrackId::High);
    manager->setTrackAvailable(TrackId::High, false);
    manager->reroute();
    // With neither track available there is nothing better to move to, so the route returns to the
    // low track the viewer asked for.
    EXPECT_EQ(peer->routedTrack.load(), TrackId::Low);
    manager->reset();
    EXPECT_TRUE(manager->trackAvailable(TrackId::Low));

    EXPECT_EQ(manager->summary().onTrack[0] + manager->summary().onTrack[1], 0u);
}

TEST_F(PeerManagerTest, SwitchesTrackOnlyAtKeyFrameAndStopsAtOnce) {
    test::LogCapture log;
    manager->join("v1", "n");
    auto peer = manager->findPeer("v1");
    manager->setWish("v1", ViewerQuality::Low, 0, false);
    // No connection is established in this test, so the flag is set by hand to let frames through
    // to the packetizer.
    peer->videoOpen = true; // as after the track's open callback

    // Frames handed to this viewer's track: each of these small frames is one RTP packet.
    const uint16_t firstSequence = peer->videoConfig->sequenceNumber;
    // The sequence number is 16 bits wide and may wrap. Casting the difference back to 16 bits
    // keeps the count right: from 65535 to 1 is 2 packets.
    auto sends = [&] { return size_t(uint16_t(peer->videoConfig->sequenceNumber - firstSequence)); };
    const EncodedFrame lowDelta = makeFrame(1000, false), lowKey = makeFrame(1000, true);
    const EncodedFrame highDelta = makeFrame(1000, false), highKey = makeFrame(1000, true);

    // The frames stand in track order, high first and low second. The high key frame is no use to
    // a viewer routed to low, and the low delta frame cannot be decoded without a key frame before
    // it.
    manager->sendVideo(EncodedFrames{{&highKey, &lowDelta}});
    EXPECT_EQ(peer->sendingTrack.load(), std::nullopt); // waits for a low key frame
    EXPECT_EQ(sends(), 0u);
    manager->sendVideo(EncodedFrames{{&highDelta, &lowKey}});
    EXPECT_EQ(peer->sendingTrack.load(), TrackId::Low);
    EXPECT_EQ(sends(), 1u);

    manager->setWish("v1", ViewerQuality::High, 0, false); // to high: low keeps flowing until a high key frame
    // Both tracks are wanted during the change: low is still being sent, and high must be encoded
    // for its key frame to arrive.
    EXPECT_EQ(manager->summary().wanted, (TrackSet{TrackId::High, TrackId::Low}));
    manager->sendVideo(EncodedFrames{{&highDelta, &lowDelta}});
    EXPECT_EQ(peer->sendingTrack.load(), TrackId::Low);
    EXPECT_EQ(sends(), 2u);
    // A round may lack a frame for one track. A missing high frame neither switches nor interrupts
    // the viewer, and the low frame is sent as the third packet.
    manager->sendVideo(EncodedFrames{{nullptr, &lowDelta}});
    EXPECT_EQ(peer->sendingTrack.load(), TrackId::Low);
    manager->sendVideo(EncodedFrames{{&highKey, &lowDelta}});
    EXPECT_EQ(peer->sendingTrack.load(), TrackId::High);
    // The switching round adds one packet, not two: the key frame of the new track goes out in
    // place of the old track's frame.
    EXPECT_EQ(sends(), 4u);
    manager->reroute();
    EXPECT_EQ(manager->summary().wanted, TrackSet{TrackId::High});

    // An AV1 key frame does not switch a viewer that refused AV1, and AV1 frames skip it.
    const EncodedFrame av1Key = makeFrame(2000, true, Codec::AV1);
    // The viewer is routed to low but still sends from high, so AV1 frames on both tracks test
    // both rules at once: no switch to low, and no packet from high.
    manager->setWish("v1", ViewerQuality::Low, 0, false);
    manager->sendVideo(EncodedFrames{{&av1Key, &av1Key}});
    EXPECT_EQ(peer->sendingTrack.load(), TrackId::High);
    EXPECT_EQ(sends(), 4u);

    manager->setWish("v1", ViewerQuality::Off, 0, false); // off: stops at once
    EXPECT_EQ(peer->routedTrack.load(), std::nullopt);
    // Both tracks offer a key frame here, the best chance to start sending, and still nothing goes
    // out.
    manager->sendVideo(EncodedFrames{{&highKey, &lowKey}});
    EXPECT_EQ(peer->sendingTrack.load(), std::nullopt);
    EXPECT_EQ(sends(), 4u);
    EXPECT_EQ(manager->summary().onTrack[0] + manager->summary().onTrack[1], 0u);
}

TEST_F(PeerManagerTest, SoundGoesOnlyToListeners) {
    test::LogCapture log;
    manager->join("v1", "n");
    manager->join("v2", "n");
    // The flags are set by hand while the library's tracks stay closed. An attempt to send
    // therefore fails and leaves a log line, which shows who was addressed: "v2" asked for sound,
    // "v1" did not.
    manager->findPeer("v1")->audioOpen = true;
    manager->findPeer("v2")->audioOpen = true;
    manager->setWish("v2", ViewerQuality::High, 0, true);
    const uint8_t opus[] = {1, 2, 3};
    manager->sendAudio(opus, sizeof(opus), 960);
    EXPECT_EQ(log.count("Peer v2: falha ao enviar som: Track is not open"), 1u);
    EXPECT_FALSE(log.hasSubstring("Peer v1: falha ao enviar som"));
    EXPECT_EQ(manager->summary().listeners, 1u);

    // The sound flag goes to every viewer when it changes, once.
    manager->setSoundOffered(true);
    manager->setSoundOffered(true);
    // Four messages for two viewers: one each at the join and one each for the change. The
    // repeated call adds none.
    EXPECT_EQ(sentOfType("aud").size(), 4u);
}

TEST_F(PeerManagerTest, TestLossAppliesToTheExactTabName) {
    test::LogCapture log;
    // Set before the joins, so that it is in place when each viewer's packet chain is built.
    manager->setTestLoss("sala:de:teste", 2.5, 10);
    EXPECT_TRUE(log.has("Teste: descartando 2.5% dos pacotes para as abas \"sala:de:teste\" nos primeiros 10 s "
                        "de cada conexão"));
    manager->join("v1", "sala:de:teste");
    manager->join("v2", "Sala:de:teste");
    // The last handler of the chain shows whether the simulator was added. The second name differs
    // only in its capital S, and its chain ends with the byte counter.
    auto tail = [&](const std::string& id) { return manager->findPeer(id)->packetizer->last(); };
    EXPECT_NE(std::dynamic_pointer_cast<LossSimulator>(tail("v1")), nullptr);
    EXPECT_EQ(std::dynamic_pointer_cast<LossSimulator>(tail("v2")), nullptr);
    EXPECT_EQ(tail("v2"), manager->findPeer("v2")->videoBytes);
}

TEST_F(PeerManagerTest, StatisticsFromCountersAndReports) {
    manager->join("v1", "n");
    auto peer = manager->findPeer("v1");

    // The first reading comes before any traffic and sets the starting point for the next one. The
    // loss has no value yet, which is not the same as a loss of zero.
    auto stats = manager->collectStats();
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_EQ(stats[0].state, PeerState::Connecting);
    EXPECT_EQ(stats[0].videoKbps, 0);
    EXPECT_FALSE(stats[0].nackLossPercent);

    // One second later: 125000 bytes of video is 1000 kbit/s; 40 packets, 4 NACKed.
    clock.advanceMs(1000);
    // The counters are raised by hand, as if packets had passed. For the sound, 12500 bytes are
    // 100000 bits, and over one second that makes 100 kbit/s.
    peer->videoBytes->bytes += 125000;
    peer->audioBytes->bytes += 12500;
    peer->videoBytes->packets += 40;
    rtc::binary nack(16);
    const uint8_t header[] = {0x81, 205, 0, 3, 0, 0, 0, 1};
    for (size_t i = 0; i < 8; ++i) nack[i] = std::byte{header[i]};
    const uint32_t ssrc = peer->videoConfig->ssrc;
    // The report names the stream it is about by its SSRC, highest byte first: the shifts are 24,
    // 16, 8 and 0. It must be this viewer's video for the losses to count.
    for (int i = 0; i < 4; ++i) nack[8 + i] = std::byte{uint8_t(ssrc >> (24 - 8 * i))};
    nack[12] = std::byte{0};
    // The pair names packet 5, and the three bits set in the mask add the three packets after it,
    // so four are reported lost. Four of 40 give the 10 percent checked below.
    nack[13] = std::byte{5};
    nack[14] = std::byte{0};
    nack[15] = std::byte{0x07}; // 1 + 3
    rtc::message_vector in{rtc::make_message(std::move(nack), rtc::Message::Control)};
    peer->rtcpReader->incoming(in, nullptr);

    stats = manager->collectStats();
    EXPECT_DOUBLE_EQ(stats[0].videoKbps, 1000.0);
    EXPECT_DOUBLE_EQ(stats[0].audioKbps, 100.0);
    ASSERT_TRUE(stats[0].nackLossPercent);
    EXPECT_DOUBLE_EQ(*stats[0].nackLossPercent, 10.0);
    EXPECT_TRUE(stats[0].nackLossFresh);

    // Fewer than 20 packets: the value stays, not fresh.
    clock.advanceMs(1000);
    // One packet short of the 20 needed for a new percentage, so the earlier 10 percent is
    // reported again.
    peer->videoBytes->packets += 19;
    stats = manager->collectStats();
    ASSERT_TRUE(stats[0].nackLossPercent);
    EXPECT_DOUBLE_EQ(*stats[0].nackLossPercent, 10.0);
    EXPECT_FALSE(stats[0].nackLossFresh);

    // The flag alone decides the state reported here, with no event from the connection.
    peer->failed = true;
    EXPECT_EQ(manager->collectStats()[0].state, PeerState::Failed);
}
