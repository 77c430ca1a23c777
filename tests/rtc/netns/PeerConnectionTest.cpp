// rtc::PeerConnection end to end inside a private network namespace: the offer, the
// checks on answers and candidates, and a connection to a small answering peer built
// for tests from libnice and the library's own DTLS and SRTP pieces.
#include "IceAnswerer.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <netdb.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

// Every name this process looks up (a numeric-only parse, as libnice reads an address
// with, asks no one), so that a test can tell that one was never asked for.
namespace lookups {
std::mutex mutex;
std::vector<std::string> names;
bool asked(const std::string& name) {
    std::lock_guard lock(mutex);
    return std::find(names.begin(), names.end(), name) != names.end();
}
} // namespace lookups

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result) {
    using Real = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getaddrinfo"));
    if (node && !(hints && (hints->ai_flags & AI_NUMERICHOST))) {
        std::lock_guard lock(lookups::mutex);
        lookups::names.emplace_back(node);
    }
    return real(node, service, hints, result);
}

namespace {

using namespace std::chrono_literals;
using rtc::binary;
using rtc::byte;
using State = rtc::PeerConnection::State;
using rtctest::Answerer;
using rtctest::sequenceOf;
using rtctest::Waiter;

// The offer announces these two SSRCs; the tests address feedback to one or the other to see which
// track's chain receives it.
constexpr uint32_t kVideoSsrc = 0x11223344, kAudioSsrc = 0x55667788;

// Builds a 12-byte header for RTP version 2 and payload type 96, followed by the payload. `fill`
// covers the timestamp bytes 4 to 7 as well, since they are not written separately. Sequence 1001
// is stored as 03 E9.
binary rtpPacket(uint16_t sequence, uint32_t ssrc, size_t payload, uint8_t fill) {
    binary p(12 + payload, byte{fill});
    p[0] = byte{0x80};
    p[1] = byte{96};
    p[2] = byte(sequence >> 8);
    p[3] = byte(sequence & 0xFF);
    for (int i = 0; i < 4; ++i) p[8 + i] = byte((ssrc >> (24 - 8 * i)) & 0xFF);
    return p;
}

// Builds one RTCP packet: 12 fixed bytes, then each `fci` word in network byte order. `format`
// shares its byte with the version bits and must stay below 32.
binary feedback(uint8_t format, uint8_t type, uint32_t mediaSsrc, std::vector<uint32_t> fci = {}) {
    binary p(12 + 4 * fci.size());
    p[0] = byte(0x80 | format);
    p[1] = byte{type};
    // RTCP counts its length in 32-bit words minus one: a 12-byte PLI gives 2, and a NACK with one
    // entry, 16 bytes, gives 3.
    const size_t words = p.size() / 4 - 1;
    p[2] = byte(words >> 8);
    p[3] = byte(words & 0xFF);
    p[7] = byte{1}; // sender SSRC 1
    for (int i = 0; i < 4; ++i) p[8 + i] = byte((mediaSsrc >> (24 - 8 * i)) & 0xFF);
    for (size_t j = 0; j < fci.size(); ++j)
        for (int i = 0; i < 4; ++i) p[12 + 4 * j + i] = byte((fci[j] >> (24 - 8 * i)) & 0xFF);
    return p;
}

// Splits a frame into RTP packets of at most 500 payload bytes; keeps what it sent so
// that a NACK can be answered; records the RTCP that comes back.
class TestHandler : public rtc::MediaHandler {
public:
    // Frames are sent from the test's thread while RTCP arrives on the library's, so the tests
    // take this lock too before they look at the lists.
    std::mutex mutex;
    std::vector<rtc::message_ptr> sent;
    std::vector<rtc::message_ptr> incomingRtcp;
    // The first packet gets this number, which is why the tests expect 1000, 1001 and 1002.
    uint16_t sequence = 1000;

    void outgoing(rtc::message_vector& messages, const rtc::message_callback&) override {
        rtc::message_vector out;
        for (const auto& message : messages) {
            // Only messages that carry frame information are split; others pass through unchanged
            // and in their place.
            if (!message->frameInfo) {
                out.push_back(message);
                continue;
            }
            // A 1200-byte frame gives payloads of 500, 500 and 200 bytes. An empty frame gives no
            // packet.
            for (size_t offset = 0; offset < message->size(); offset += 500) {
                const size_t n = std::min<size_t>(500, message->size() - offset);
                auto packet = rtpPacket(sequence++, kVideoSsrc, 0, 0);
                packet.insert(packet.end(), message->begin() + long(offset), message->begin() + long(offset + n));
                out.push_back(rtc::make_message(std::move(packet), rtc::Message::Binary));
            }
        }
        // and a sender report as control
        auto sr = feedback(0, 200, kVideoSsrc, {0, 0, 0, 0});
        // Each call adds one report of 12 + 4 * 4 = 28 bytes, so every sent frame also produces
        // RTCP. Its Control type keeps it out of `sent` below.
        out.push_back(rtc::make_message(std::move(sr), rtc::Message::Control));
        std::lock_guard lock(mutex);
        for (const auto& m : out)
            if (m->type == rtc::Message::Binary) sent.push_back(m);
        // The next stage sees the packets in place of the frame.
        messages.swap(out);
    }

    void incoming(rtc::message_vector& messages, const rtc::message_callback& send) override {
        // The lock is held while `send` runs below, so `send` must not lead back into outgoing(),
        // which takes the same mutex.
        std::lock_guard lock(mutex);
        for (const auto& message : messages) {
            incomingRtcp.push_back(message);
            // generic NACK: resend the packet with the listed sequence number
            if (message->size() >= 16 && std::to_integer<unsigned>((*message)[1]) == 205) {
                // Bytes 12 and 13 hold the first lost sequence number, hence the minimum size of
                // 16: 03 E9 asks for 1001. The bitmask after it is not read, so one NACK brings
                // back one sequence number.
                const uint16_t wanted = uint16_t(std::to_integer<unsigned>((*message)[12]) << 8 |
                                                 std::to_integer<unsigned>((*message)[13]));
                // Resends the stored message under its old sequence number. If nothing matches,
                // nothing is sent.
                for (const auto& packet : sent)
                    if (sequenceOf(*packet) == wanted) send(packet);
            }
        }
    }
};

// Video is added before audio, and the tests depend on that order: media(0) is the video section,
// and candidates carry the mid "video".
std::unique_ptr<rtc::PeerConnection> makeOfferer(std::shared_ptr<rtc::Track>* video = nullptr,
                                                 std::shared_ptr<rtc::Track>* audio = nullptr) {
    // The configuration names no ICE servers, so no STUN or TURN server is involved.
    auto pc = std::make_unique<rtc::PeerConnection>(rtc::Configuration{});
    rtc::Description::Video v("video", rtc::Description::Direction::SendOnly);
    v.addH264Codec(96, std::string("profile-level-id=42e01f;packetization-mode=1;level-asymmetry-allowed=1"));
    v.addSSRC(kVideoSsrc, "test", "test", "video");
    auto vt = pc->addTrack(v);
    rtc::Description::Audio a("audio", rtc::Description::Direction::SendOnly);
    a.addOpusCodec(111, std::string("minptime=10"));
    a.addSSRC(kAudioSsrc, "test-audio", "test-audio", "audio");
    auto at = pc->addTrack(a);
    if (video) *video = vt;
    if (audio) *audio = at;
    return pc;
}

// Runs offer, answer and candidate exchange between a connection and an answerer.
struct Session {
    std::shared_ptr<rtc::Track> video, audio;
    std::unique_ptr<rtc::PeerConnection> pc = makeOfferer(&video, &audio);
    Answerer answerer;
    Waiter waiter;
    std::optional<std::string> offer;
    std::vector<rtc::Candidate> localCandidates;
    std::vector<State> states;
    bool candidateBeforeOffer = false;
    std::atomic<int> videoOpened{0}, videoClosed{0}, audioOpened{0};
    std::function<std::string(std::string)> editAnswer; // the answer as the peer sends it

    explicit Session(bool alterFingerprint = false, bool passive = false) : answerer(alterFingerprint, passive) {
        // The callbacks run on library threads and record what they see through `waiter`, so a
        // test blocked in waiter.until() gets to check its condition again.
        pc->onLocalDescription([this](rtc::Description d) { waiter.update([&] { offer = std::string(d); }); });
        pc->onLocalCandidate([this](rtc::Candidate c) {
            waiter.update([&] {
                candidateBeforeOffer |= !offer.has_value();
                localCandidates.push_back(c);
            });
        });
        pc->onStateChange([this](State s) { waiter.update([&] { states.push_back(s); }); });
        // The counter is atomic and needs no lock; the empty update is there only to wake a
        // waiting test.
        video->onOpen([this] { ++videoOpened; waiter.update([] {}); });
        video->onClosed([this] { ++videoClosed; waiter.update([] {}); });
        audio->onOpen([this] { ++audioOpened; waiter.update([] {}); });
    }

    ~Session() {
        // the callbacks reach into this object
        video->resetCallbacks();
        // Members are destroyed in reverse order, so `waiter` and the lists go before `pc`.
        // Without these resets, a late event from the closing connection would write into
        // destroyed members.
        audio->resetCallbacks();
        pc->resetCallbacks();
    }

    // Searches the whole history, so a state that has already been left still counts. Call it
    // under the waiter's lock, as the callbacks append to `states`.
    bool reached(State s) { return std::find(states.begin(), states.end(), s) != states.end(); }

    void negotiate() {
        pc->setLocalDescription();
        ASSERT_TRUE(waiter.until([&] { return offer.has_value(); }));
        std::string answer = answerer.answer(rtc::Description(*offer, "offer"));
        if (editAnswer) answer = editAnswer(answer);
        pc->setRemoteDescription(rtc::Description(answer, "answer"));
        // Trickle both ways until the connection settles.
        size_t forwarded = 0;
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        while (std::chrono::steady_clock::now() < deadline) {
            std::vector<rtc::Candidate> fresh;
            {
                std::lock_guard lock(waiter.mutex);
                fresh.assign(localCandidates.begin() + long(forwarded), localCandidates.end());
                forwarded = localCandidates.size();
                if (reached(State::Connected) || reached(State::Failed)) break;
            }
            for (const auto& c : fresh) answerer.addRemoteCandidate(c.candidate());
            for (const auto& c : answerer.takeCandidates()) pc->addRemoteCandidate(rtc::Candidate(c, "video"));
            waiter.until([&] { return localCandidates.size() > forwarded || reached(State::Connected) ||
                                      reached(State::Failed); }, 50ms);
        }
    }
};

// Checks that the text ends a line, CRLF included; it does not check that the line begins with it.
bool hasLine(const std::string& sdp, const std::string& line) { return sdp.find(line + "\r\n") != std::string::npos; }

// The search resumes one character after each hit, so overlapping matches count: "aa" occurs twice
// in "aaa".
size_t countOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(PeerConnection, OfferBundlesOneTransportAndTricklesCandidates) {
    Session s;
    s.pc->setLocalDescription();
    ASSERT_TRUE(s.waiter.until([&] { return s.offer.has_value() && !s.localCandidates.empty(); }));
    // Waits for the end of gathering so that the candidate checks below see the full list.
    ASSERT_TRUE(s.waiter.until([&] { return s.pc->gatheringState() == rtc::PeerConnection::GatheringState::Complete; }));
    const std::string sdp = *s.offer;
    EXPECT_FALSE(s.candidateBeforeOffer);
    EXPECT_TRUE(hasLine(sdp, "a=group:BUNDLE video audio"));
    // The CRLF on both sides makes this match whole lines, and 2 means one per media section.
    EXPECT_EQ(countOf(sdp, "\r\na=setup:actpass\r\n"), 2u);
    EXPECT_EQ(countOf(sdp, "\r\na=rtcp-mux\r\n"), 2u);
    EXPECT_EQ(countOf(sdp, "\r\na=rtcp-rsize\r\n"), 2u);
    // Each CRLF contains one LF, so equal counts mean there is no bare LF anywhere.
    EXPECT_EQ(countOf(sdp, "\n"), countOf(sdp, "\r\n")); // CRLF only
    EXPECT_TRUE(hasLine(sdp, "a=ssrc:" + std::to_string(kVideoSsrc) + " cname:test"));

    const rtc::Description offer(sdp, "offer");
    ASSERT_TRUE(offer.iceUfrag() && offer.icePwd());
    EXPECT_GE(offer.iceUfrag()->size(), 4u);
    EXPECT_GE(offer.icePwd()->size(), 22u);
    EXPECT_EQ(offer.fingerprintAlgorithm(), "sha-256");
    // A SHA-256 digest has 32 bytes: 64 hex digits and 31 colons make 95 characters.
    EXPECT_EQ(offer.fingerprint()->size(), 95u);
    // both sections carry the same transport
    EXPECT_EQ(countOf(sdp, "a=ice-ufrag:" + *offer.iceUfrag() + "\r\n"), 2u);
    EXPECT_EQ(countOf(sdp, "a=fingerprint:sha-256 " + *offer.fingerprint() + "\r\n"), 2u);
    EXPECT_EQ(std::get<0>(offer.media(0))->payloadTypes(), std::vector<int>{96});
    EXPECT_EQ(std::get<0>(offer.media(1))->payloadTypes(), std::vector<int>{111});

    std::lock_guard lock(s.waiter.mutex);
    bool veth = false;
    for (const auto& c : s.localCandidates) {
        EXPECT_EQ(c.mid(), "video");
        EXPECT_EQ(c.component(), 1u); // rtcp-mux: one component
        // One host candidate from the 198.18.0 range is enough; candidates on other addresses are
        // accepted alongside it. `rfind` with position 0 is a prefix test.
        veth |= c.type() == rtc::Candidate::Type::Host && c.address().rfind("198.18.0.", 0) == 0;
    }
    EXPECT_TRUE(veth);
    // Gathering alone does not move the state on: without an answer it is still New, and there is
    // no selected pair.
    EXPECT_EQ(s.pc->state(), State::New);
    EXPECT_FALSE(s.pc->getSelectedCandidatePair(nullptr, nullptr));
}

TEST(PeerConnection, UnusableAnswersAndCandidatesThrow) {
    auto early = makeOfferer();
    // Complete enough to be accepted as an answer, though its short fingerprint fits no real
    // certificate. Nothing connects here, so only the checks on the text matter.
    const std::string good =
        "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
        "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:video\r\na=recvonly\r\na=ice-ufrag:abcd\r\n"
        "a=ice-pwd:0123456789abcdef012345\r\na=fingerprint:sha-256 AA:BB\r\na=setup:active\r\n"
        "a=rtpmap:96 H264/90000\r\n"
        "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:audio\r\na=recvonly\r\na=ice-ufrag:abcd\r\n"
        "a=ice-pwd:0123456789abcdef012345\r\na=fingerprint:sha-256 AA:BB\r\na=setup:active\r\n"
        "a=rtpmap:111 opus/48000/2\r\n";
    EXPECT_THROW(early->setRemoteDescription(rtc::Description(good, "answer")), std::logic_error); // no offer yet

    auto edit = [&](const std::string& from, const std::string& to) {
        std::string sdp = good;
        // Replaces every occurrence, so an edit reaches both sections. The search resumes after
        // the inserted text, which keeps it from matching its own output.
        for (size_t at = sdp.find(from); at != std::string::npos; at = sdp.find(from, at + to.size()))
            sdp.replace(at, from.size(), to);
        return sdp;
    };
    // Each entry spoils one thing in the good answer. The "sections swapped" entry does it by
    // renaming the first mid to "xx", which was not offered; the last one sets both ports to 0,
    // the SDP sign for a rejected section.
    const std::vector<std::pair<const char*, std::string>> unusable = {
        {"no ICE credentials", edit("a=ice-ufrag:abcd\r\n", "")},
        {"no fingerprint", edit("a=fingerprint:sha-256 AA:BB\r\n", "")},
        {"unknown fingerprint algorithm", edit("sha-256", "md5")},
        {"one section missing", good.substr(0, good.find("m=audio"))},
        {"sections swapped", edit("a=mid:video", "a=mid:xx")},
        {"every section rejected", edit(" 9 UDP", " 0 UDP")},
    };
    for (const auto& [why, sdp] : unusable) {
        auto pc = makeOfferer();
        // Without a local offer the call below would be refused for that reason, as for `early`
        // above, and the bad answer would not be tested.
        pc->setLocalDescription();
        // Parsing happens inside the macro too, so the exception may come from rtc::Description or
        // from the connection. A plain std::logic_error would not pass, because
        // std::invalid_argument derives from it and not the other way round.
        EXPECT_THROW(pc->setRemoteDescription(rtc::Description(sdp, "answer")), std::invalid_argument) << why;
    }
    {
        auto pc = makeOfferer();
        pc->setLocalDescription();
        // The text is the good one and only the type is wrong. The next line then shows that the
        // refusal leaves the connection able to take the answer.
        EXPECT_THROW(pc->setRemoteDescription(rtc::Description(good, "offer")), std::invalid_argument);
        pc->setRemoteDescription(rtc::Description(good, "answer")); // usable
        EXPECT_THROW(pc->addRemoteCandidate(rtc::Candidate("candidate:1 1 udp 1 198.18.0.2 5000 typ bogus", "video")),
                     std::invalid_argument);
        // mDNS names are skipped without a look-up, TCP candidates are not used: neither is an error
        EXPECT_NO_THROW(pc->addRemoteCandidate(
            rtc::Candidate("candidate:1 1 udp 1 6a3c2f1e-1111-4222-8333-944455556666.local 5000 typ host", "video")));
        EXPECT_NO_THROW(pc->addRemoteCandidate(
            rtc::Candidate("candidate:1 1 tcp 1 198.18.0.2 9 typ host tcptype active", "video")));
    }
}

TEST(PeerConnection, ConnectsAndCarriesSrtpBothWays) {
    Session s;
    auto handler = std::make_shared<TestHandler>();
    s.video->setMediaHandler(handler);
    EXPECT_THROW(s.video->sendFrame(binary(10), rtc::FrameInfo(0)), std::runtime_error); // not open yet
    {
        // As on libdatachannel, the refused frame went through the chain: start afresh.
        std::lock_guard lock(handler->mutex);
        // Ten bytes fit into one packet, which the handler stored before the track refused it.
        EXPECT_EQ(handler->sent.size(), 1u);
        handler->sent.clear();
        // The refused frame used up 1000, and the checks below count from there again.
        handler->sequence = 1000;
    }
    s.negotiate();
    ASSERT_TRUE(s.waiter.until([&] { return s.reached(State::Connected); }));
    ASSERT_TRUE(s.waiter.until([&] { return s.videoOpened == 1 && s.audioOpened == 1; }));
    {
        // Comparing the full list also rules out repeated or additional states on the way to
        // Connected.
        std::lock_guard lock(s.waiter.mutex);
        EXPECT_EQ(s.states, (std::vector<State>{State::Connecting, State::Connected}));
    }
    EXPECT_TRUE(s.video->isOpen());
    EXPECT_TRUE(s.answerer.waitFor([](auto& r) { return r.connected; }));
    rtc::Candidate local, remote;
    ASSERT_TRUE(s.pc->getSelectedCandidatePair(&local, &remote));
    EXPECT_NE(local.type(), rtc::Candidate::Type::Relayed);
    EXPECT_EQ(local.mid(), "video");

    // A 1200-byte frame leaves as three RTP packets and one RTCP packet, all decryptable;
    // the second packet is lost on the way.
    binary frame(1200);
    // The fragments start with different values (00, F4 at offset 500, E8 at offset 1000), so a
    // swapped or shifted payload would show up in the comparisons.
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = byte(i & 0xFF);
    // Set before sending, and good for one loss only, so the copy resent under the same number
    // gets through.
    s.answerer.loseOnce(1001);
    s.video->sendFrame(frame, rtc::FrameInfo(90000));
    // Three packets leave and one is dropped, so two RTP packets are all that can arrive before
    // the NACK.
    ASSERT_TRUE(s.answerer.waitFor([](auto& r) { return r.rtp.size() >= 2 && !r.rtcp.empty(); }));
    s.answerer.read([&](auto& r) {
        EXPECT_EQ(sequenceOf(r.rtp[0]), 1000);
        EXPECT_EQ(sequenceOf(r.rtp[1]), 1002);
        const binary first(r.rtp[0].begin() + 12, r.rtp[0].end());
        EXPECT_EQ(first, binary(frame.begin(), frame.begin() + 500));
        EXPECT_EQ(std::to_integer<unsigned>(r.rtcp[0][1]), 200u);
        return 0;
    });

    // A PLI comes back through the incoming chain as one control message.
    const binary pli = feedback(1, 206, kVideoSsrc);
    s.answerer.sendRtcp(pli);
    ASSERT_TRUE(s.waiter.until([&] {
        std::lock_guard lock(handler->mutex);
        return !handler->incomingRtcp.empty();
    }));
    {
        std::lock_guard lock(handler->mutex);
        EXPECT_EQ(handler->incomingRtcp[0]->type, rtc::Message::Control);
        EXPECT_EQ(binary(*handler->incomingRtcp[0]), pli);
    }
    // A NACK for the lost packet: the handler resends it through `send`, and the
    // receiver accepts the retransmitted copy.
    s.answerer.sendRtcp(feedback(1, 205, kVideoSsrc, {uint32_t(1001) << 16}));
    // The NACK entry is 1001 shifted left by 16, or 0x03E90000: the sequence number in the upper
    // half and an empty bitmask in the lower.
    ASSERT_TRUE(s.answerer.waitFor([](auto& r) { return r.rtp.size() >= 3; }));
    s.answerer.read([&](auto& r) {
        EXPECT_EQ(sequenceOf(r.rtp[2]), 1001);
        EXPECT_EQ(binary(r.rtp[2].begin() + 12, r.rtp[2].end()), binary(frame.begin() + 500, frame.begin() + 1000));
        return 0;
    });
    // RTCP about the audio SSRC only is not handed to the video chain.
    s.answerer.sendRtcp(feedback(1, 206, kAudioSsrc));
    // This second PLI marks the end of the wait. The audio one was sent before it, so had it been
    // passed on, it would be found at index 2, after the first PLI and the NACK.
    s.answerer.sendRtcp(feedback(1, 206, kVideoSsrc));
    ASSERT_TRUE(s.waiter.until([&] {
        std::lock_guard lock(handler->mutex);
        return handler->incomingRtcp.size() >= 3;
    }));
    {
        std::lock_guard lock(handler->mutex);
        EXPECT_EQ(binary(*handler->incomingRtcp[2]), feedback(1, 206, kVideoSsrc)); // not the audio one
    }

    // Closing: state Closed, the track closes and refuses frames, the peer hears close_notify.
    s.pc->close();
    EXPECT_EQ(s.pc->state(), State::Closed);
    // The state reads Closed as soon as close() returns, but the callbacks may come later, so they
    // are waited for separately.
    ASSERT_TRUE(s.waiter.until([&] { return s.reached(State::Closed) && s.videoClosed == 1; }));
    EXPECT_THROW(s.video->sendFrame(frame, rtc::FrameInfo(0)), std::runtime_error);
    EXPECT_TRUE(s.answerer.waitFor([](auto& r) { return r.closed; }));
}

// A peer's candidates that name a host instead of an address are left out, in the answer
// and trickled alike: looking the name up would hold the connection's loop thread (every
// viewer's media) or the caller's for as long as the peer's name server takes.
TEST(PeerConnection, HostNamesInThePeersCandidatesAreNeverLookedUp) {
    Session s;
    s.editAnswer = [](std::string sdp) {
        const std::string named = "a=candidate:1 1 udp 2122260223 answer-name.invalid 5000 typ host\r\n";
        for (size_t at = sdp.find("a=rtcp-mux\r\n"); at != std::string::npos; at = sdp.find("a=rtcp-mux\r\n", at + 1)) {
            sdp.insert(at, named);
            at += named.size();
        }
        return sdp;
    };
    s.negotiate();
    ASSERT_TRUE(s.waiter.until([&] { return s.reached(State::Connected); }));
    EXPECT_NO_THROW(s.pc->addRemoteCandidate(
        rtc::Candidate("candidate:2 1 udp 2122260223 trickled-name.invalid 5001 typ host", "video")));
    EXPECT_FALSE(lookups::asked("answer-name.invalid"));
    EXPECT_FALSE(lookups::asked("trickled-name.invalid"));
    const auto remote = s.pc->remoteDescription();
    ASSERT_TRUE(remote);
    EXPECT_EQ(remote->candidates().size(), 2u); // the answer did carry them
}

// A browser's checks and DTLS hello can overtake its answer on the signaling path. This
// answerer sends its hello once, before the answer is applied, and never again: the
// connection only comes up if that hello was kept.
TEST(PeerConnection, DtlsHelloThatOvertakesTheAnswerIsKept) {
    Session s;
    // negotiate() cannot be used here, because it applies the answer as soon as it exists and this
    // test has to hold it back.
    s.pc->setLocalDescription();
    ASSERT_TRUE(s.waiter.until([&] {
        return s.offer.has_value() && s.pc->gatheringState() == rtc::PeerConnection::GatheringState::Complete;
    }));
    const std::string answer = s.answerer.answer(rtc::Description(*s.offer, "offer"));
    std::vector<std::string> offered;
    {
        std::lock_guard lock(s.waiter.mutex);
        for (const auto& c : s.localCandidates) offered.push_back(c.candidate());
    }
    // Passed on from a copy, so the waiter's lock is not held during these calls.
    for (const auto& c : offered) s.answerer.addRemoteCandidate(c);
    std::this_thread::sleep_for(300ms); // its checks reach the offerer, which answers them
    ASSERT_TRUE(s.answerer.sendHelloBefore());
    std::this_thread::sleep_for(200ms); // the hello arrives while there is no answer yet
    // Neither the checks nor the early hello may start the connection before the answer, with its
    // fingerprint, is known.
    EXPECT_EQ(s.pc->state(), State::New);

    s.pc->setRemoteDescription(rtc::Description(answer, "answer"));
    for (const auto& c : s.answerer.takeCandidates()) s.pc->addRemoteCandidate(rtc::Candidate(c, "video"));
    // Failed also ends the wait, so a lost hello shows up in the next check and need not run into
    // the time limit.
    ASSERT_TRUE(s.waiter.until([&] { return s.reached(State::Connected) || s.reached(State::Failed); }));
    EXPECT_TRUE(s.reached(State::Connected));
    EXPECT_TRUE(s.answerer.waitFor([](auto& r) { return r.connected; }));
}

// As libdatachannel's, a failed connection then closes.
TEST(PeerConnection, AlteredFingerprintFailsAndNeverOpens) {
    Session s(true);
    s.negotiate();
    // Waits for the last state, not for Failed, so that the list checked below is complete.
    ASSERT_TRUE(s.waiter.until([&] { return s.reached(State::Closed); }));
    std::lock_guard lock(s.waiter.mutex);
    EXPECT_FALSE(s.reached(State::Connected));
    // Closed is the last entry, so the one before it must be Failed.
    EXPECT_EQ(s.states.end()[-2], State::Failed);
    EXPECT_EQ(s.videoOpened, 0);
    EXPECT_FALSE(s.video->isOpen());
    EXPECT_EQ(s.pc->state(), State::Closed);
}

TEST(PeerConnection, PassiveAnswerMakesUsTheDtlsClient) {
    // The second argument makes the answerer take the passive DTLS role, so the handshake has to
    // be started from this side.
    Session s(false, true);
    auto handler = std::make_shared<TestHandler>();
    s.video->setMediaHandler(handler);
    s.negotiate();
    ASSERT_TRUE(s.waiter.until([&] { return s.videoOpened == 1; }));
    EXPECT_TRUE(s.answerer.waitFor([](auto& r) { return r.connected; }));
    // 100 bytes fit into one packet, hence the exact count below. Its arrival shows that the SRTP
    // keys also match with the DTLS roles reversed.
    s.video->sendFrame(binary(100, byte{1}), rtc::FrameInfo(1));
    EXPECT_TRUE(s.answerer.waitFor([](auto& r) { return r.rtp.size() == 1; }));
}

TEST(PeerConnection, RemoteCloseNotifyClosesTheConnection) {
    Session s;
    s.negotiate();
    ASSERT_TRUE(s.waiter.until([&] { return s.videoOpened == 1; }));
    s.answerer.closeDtls();
    ASSERT_TRUE(s.waiter.until([&] { return s.reached(State::Closed) && s.videoClosed == 1; }));
    EXPECT_FALSE(s.video->isOpen());
    // As libdatachannel's: Disconnected first, then Closed.
    std::lock_guard lock(s.waiter.mutex);
    // Compares the full history, so a missing Disconnected or a second Closed would fail here.
    EXPECT_EQ(s.states, (std::vector<State>{State::Connecting, State::Connected, State::Disconnected, State::Closed}));
}

TEST(PeerConnection, CleanupWaitsForTheLastConnection) {
    auto pc = makeOfferer();
    pc->setLocalDescription();
    // Called while `pc` is still alive, so its future must stay pending until the connection is
    // released.
    auto done = rtc::Cleanup();
    // The short wait is expected to run out; a future that is ready here would mean that cleanup
    // ignored the open connection.
    EXPECT_EQ(done.wait_for(200ms), std::future_status::timeout);
    pc.reset();
    EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
    // The library starts again for a new connection.
    auto again = makeOfferer();
    // A promise can be set only once, so this relies on a single local description being reported.
    std::promise<void> offered;
    again->onLocalDescription([&](rtc::Description) { offered.set_value(); });
    again->setLocalDescription();
    EXPECT_EQ(offered.get_future().wait_for(5s), std::future_status::ready);
}

} // namespace
