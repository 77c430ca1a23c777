// The DTLS-SRTP machinery without ICE: two transports wired back to back in memory.
#include "dtlstransport.hpp"
#include "srtpsession.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <deque>

namespace {

using rtc::binary;
using rtc::byte;
using rtc::impl::Certificate;
using rtc::impl::DtlsTransport;
using rtc::impl::SrtpSession;
using Event = DtlsTransport::Event;

// Names the side that is handed an altered fingerprint of its peer, and so the side whose check
// must fail.
enum class Wrong { None, ClientChecks, ServerChecks };

// A client and a server transport; each checks the other's certificate against the
// fingerprint it was given (altered on one side when asked).
struct Pair {
    std::shared_ptr<Certificate> clientCert = std::make_shared<Certificate>();
    std::shared_ptr<Certificate> serverCert = std::make_shared<Certificate>();
    // Datagrams wait here until run() or a test delivers them. Sending only queues a copy, so one
    // transport never calls into the other from inside its own callback.
    std::deque<binary> toServer, toClient;
    std::unique_ptr<DtlsTransport> client, server;
    Event clientEvent = Event::None, serverEvent = Event::None;

    explicit Pair(Wrong wrong = Wrong::None) {
        std::string serverFingerprint = serverCert->fingerprint();
        std::string clientFingerprint = clientCert->fingerprint();
        // Flipping the lowest bit always yields a different character, such as '0' to '1' or 'B'
        // to 'C', and keeps the length. The certificate itself is untouched, so only the
        // comparison can fail.
        if (wrong == Wrong::ClientChecks) serverFingerprint[0] ^= 1;
        if (wrong == Wrong::ServerChecks) clientFingerprint[0] ^= 1;
        // answers may write the fingerprint in lower case
        for (auto& c : clientFingerprint) c = char(std::tolower(static_cast<unsigned char>(c)));
        client = std::make_unique<DtlsTransport>(clientCert, true, "sha-256", serverFingerprint,
                                                 [this](const byte* d, size_t n) { toServer.emplace_back(d, d + n); });
        server = std::make_unique<DtlsTransport>(serverCert, false, "sha-256", clientFingerprint,
                                                 [this](const byte* d, size_t n) { toClient.emplace_back(d, d + n); });
    }
    // The send callbacks capture this. A copied Pair would hold callbacks that still fill the
    // queues of the original, so copying is disabled, and with it the implicit moves.
    Pair(const Pair&) = delete;
    Pair& operator=(const Pair&) = delete;

    // Keeps the first event other than None, so a later event cannot overwrite the result of the
    // handshake.
    static void note(Event& slot, Event event) {
        if (event != Event::None && slot == Event::None) slot = event;
    }

    // Starts both ends, then delivers queued datagrams in alternation until neither side has more
    // to say. The limit of 50 rounds ends the loop if the two keep answering each other.
    void run() {
        note(clientEvent, client->start());
        note(serverEvent, server->start());
        for (int rounds = 0; rounds < 50 && (!toServer.empty() || !toClient.empty()); ++rounds) {
            while (!toServer.empty()) {
                auto datagram = std::move(toServer.front());
                toServer.pop_front();
                note(serverEvent, server->incoming(datagram.data(), datagram.size()));
            }
            while (!toClient.empty()) {
                auto datagram = std::move(toClient.front());
                toClient.pop_front();
                note(clientEvent, client->incoming(datagram.data(), datagram.size()));
            }
        }
    }
};

TEST(Certificate, FreshKeyAndSha256Fingerprint) {
    Certificate a, b;
    // 32 bytes give 64 hex digits and 31 colons, 95 characters in all. The first colon is at index
    // 2 and the next ones follow every third position.
    EXPECT_EQ(a.fingerprint().size(), 32u * 3 - 1); // 32 bytes as "AB:" groups
    for (size_t i = 2; i < a.fingerprint().size(); i += 3) EXPECT_EQ(a.fingerprint()[i], ':');
    EXPECT_EQ(a.fingerprint().find_first_of("abcdef"), std::string::npos);
    EXPECT_NE(a.fingerprint(), b.fingerprint());
    EXPECT_EQ(rtc::impl::certificateFingerprint(a.x509(), "sha-256"), a.fingerprint());
    EXPECT_EQ(rtc::impl::certificateFingerprint(a.x509(), "md5"), std::nullopt);
}

TEST(DtlsTransport, HandshakeExportsMirroredSrtpKeys) {
    Pair p;
    p.run();
    ASSERT_EQ(p.clientEvent, Event::Connected) << p.client->failure();
    ASSERT_EQ(p.serverEvent, Event::Connected) << p.server->failure();
    EXPECT_EQ(p.client->keys().profile, 1); // SRTP_AES128_CM_HMAC_SHA1_80
    // A 16-byte AES-128 key followed by a 14-byte salt makes 30 bytes. What one side uses to send
    // must be what the other uses to receive, hence the crossed comparisons below.
    EXPECT_EQ(p.client->keys().localKeySalt.size(), 30u);
    EXPECT_EQ(p.client->keys().localKeySalt, p.server->keys().remoteKeySalt);
    EXPECT_EQ(p.client->keys().remoteKeySalt, p.server->keys().localKeySalt);
    EXPECT_NE(p.client->keys().localKeySalt, p.client->keys().remoteKeySalt);

    // SRTP both ways with those keys; a retransmitted packet is protected again.
    SrtpSession clientSrtp(p.client->keys()), serverSrtp(p.server->keys());
    // Builds a 12-byte RTP header and a 100-byte payload. 0x80 means version 2 with no padding,
    // extension or CSRCs. Bytes not set below keep the 0x5A filler, so the sequence number is
    // 0x5A01 and the SSRC 0x5A5A5A07.
    binary rtp(12 + 100, byte{0x5A});
    rtp[0] = byte{0x80};
    rtp[1] = byte{96};
    rtp[3] = byte{1};
    rtp[11] = byte{7};
    // protectRtp() works in place and lengthens the buffer, so the plain packet is kept for the
    // later comparison.
    binary sent = rtp;
    ASSERT_TRUE(serverSrtp.protectRtp(sent));
    EXPECT_EQ(sent.size(), rtp.size() + 10); // 80-bit tag
    binary again = rtp;
    EXPECT_TRUE(serverSrtp.protectRtp(again)); // NACK retransmission of the same sequence number
    binary received = sent;
    ASSERT_TRUE(clientSrtp.unprotectRtp(received));
    EXPECT_EQ(received, rtp);

    // An RTCP receiver report from the browser side, then a tampered copy.
    binary rtcp = {byte{0x80}, byte{201}, byte{0}, byte{1}, byte{0}, byte{0}, byte{0}, byte{9}};
    binary protectedRtcp = rtcp;
    ASSERT_TRUE(clientSrtp.protectRtcp(protectedRtcp));
    binary tampered = protectedRtcp;
    // The plain report is 8 bytes long, so index 9 lies in the trailer that SRTCP appends, within
    // the authenticated index field. The tampered copy goes first on purpose: after the genuine
    // packet, a refusal could come from replay protection instead of the authentication tag.
    tampered[9] ^= byte{1};
    EXPECT_FALSE(serverSrtp.unprotectRtcp(tampered));
    ASSERT_TRUE(serverSrtp.unprotectRtcp(protectedRtcp));
    EXPECT_EQ(protectedRtcp, rtcp);
}

TEST(DtlsTransport, FingerprintMismatchFailsOnTheCheckingSide) {
    for (bool clientChecksWrong : {true, false}) {
        Pair p(clientChecksWrong ? Wrong::ClientChecks : Wrong::ServerChecks);
        p.run();
        // Only the side holding the altered fingerprint is examined. What the peer reports is left
        // open.
        const Event checking = clientChecksWrong ? p.clientEvent : p.serverEvent;
        const auto& failure = clientChecksWrong ? p.client->failure() : p.server->failure();
        EXPECT_EQ(checking, Event::Failed) << clientChecksWrong;
        EXPECT_NE(failure.find("fingerprint"), std::string::npos) << failure;
        EXPECT_FALSE((clientChecksWrong ? p.client : p.server)->isConnected());
    }
}

TEST(DtlsTransport, CloseNotifyEndsTheOtherSide) {
    Pair p;
    p.run();
    ASSERT_EQ(p.serverEvent, Event::Connected);
    p.client->shutdown();
    ASSERT_FALSE(p.toServer.empty());
    Event last = Event::None;
    // The server's replies go to toClient, so toServer does not change while it is being iterated.
    // Only the event of the final datagram is kept, which makes Closed the required last result.
    for (auto& datagram : p.toServer) last = p.server->incoming(datagram.data(), datagram.size());
    EXPECT_EQ(last, Event::Closed);
}

TEST(DtlsTransport, GarbageDuringHandshakeNeverConnects) {
    // Neither transport is started and run() is not used, so the garbage is the first thing the
    // server receives.
    Pair p;
    const binary garbage(40, byte{22}); // looks like a handshake record, is not one
    const auto event = p.server->incoming(garbage.data(), garbage.size());
    // OpenSSL either drops the datagram silently (DTLS) or fails; it never connects.
    EXPECT_NE(event, Event::Connected);
    EXPECT_FALSE(p.server->isConnected());
}

} // namespace
