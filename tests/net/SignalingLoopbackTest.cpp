// The signaling session on a real WebSocket against a scripted local server.
#include "net/SignalingSession.h"
#include "net/WebSocket.h"

#include "LogCapture.h"
#include "SignalingFakes.h"
#include "support/TestServers.h"

#include <gtest/gtest.h>

namespace tz {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// Ticks the session like the GUI loop until the predicate holds or time runs out.
template <class Pred>
bool tickUntil(SignalingSession& session, Pred pred, std::chrono::milliseconds limit = 5000ms) {
    // The steady clock keeps the limit right if the system time changes. The predicate is tested
    // before each tick, so a condition that already holds costs no tick and no sleep.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        session.tick();
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST(SignalingLoopback, FullConversation) {
    std::mutex mutex;
    Strings fromSender;
    std::string target;
    test::WsTestServer server([&](test::WsConn& c) {
        {
            std::lock_guard lock(mutex);
            target = std::string(c.upgradeRequest().target());
        }
        if (!c.accept()) return;
        // A connection that ends is recorded as "<end>" and returns false, which stops the script
        // at that step instead of answering a client that has gone.
        auto record = [&](std::optional<std::string> m) {
            std::lock_guard lock(mutex);
            fromSender.push_back(m.value_or("<end>"));
            return m.has_value();
        };
        if (!record(c.readText())) return; // hello
        c.sendText(R"({"t":"welcome","id":"p1","owner":false,"v":2})");
        if (!record(c.readText())) return; // publish
        c.sendText(R"({"t":"pub","id":"p1","name":"Ana"})");
        // One message split over two frames, neither of them valid JSON alone. The "join v1 Bia"
        // expected below appears only if the client puts them together before parsing.
        c.sendFragments({R"({"t":"joined",)", R"("id":"v1","name":"Bia"})"});
        c.sendText(R"({"t":"q","from":"v1","q":"low","h":360,"a":true})");
        if (!record(c.readText())) return; // offer
        c.sendText(R"({"t":"answer","from":"v1","sdp":"v=0\r\n"})");
        c.sendText(R"({"t":"cand","from":"v1","cand":"candidate:1 1 udp 1 127.0.0.1 9 typ host","mid":"0"})");
        c.sendText(R"({"t":"kicked","by":"admin"})");
        // Keeps the server's side open after the kick until the client ends the connection, so
        // that a server-side close cannot get in the way of the kick.
        while (record(c.readText())) {
        }
    });

    test::LogCapture log;
    test::RecordingPeers peers;
    WebSocket client;
    SignalingSession session(client, peers, systemClock());
    SignalingParams params;
    params.serverUrl = "http://127.0.0.1:" + std::to_string(server.port());
    // Given in lower case on purpose: the request target checked at the end carries ABC234.
    params.room.code = "abc234";
    params.displayName = "Ana";
    params.selfId = "S123456789abcdef";
    session.start(params);
    ASSERT_TRUE(tickUntil(session, [&] { return session.phase() == SignalingPhase::Live; }));
    EXPECT_EQ(session.ownId(), "p1");
    EXPECT_FALSE(session.isOwner());
    EXPECT_TRUE(log.has("Sala: entrou como p1"));

    EXPECT_TRUE(session.send(offerMessage("v1", "v=0\r\n")));
    RoomEndReason reason = RoomEndReason::None;
    // The predicate stores what it takes, so the reason is still at hand once the wait is over.
    ASSERT_TRUE(tickUntil(session, [&] { return (reason = session.takeRoomEvent()) != RoomEndReason::None; }));
    EXPECT_EQ(reason, RoomEndReason::KickedByAdmin);
    // The kick came last, so everything before it has been routed.
    EXPECT_EQ(peers.take(), (Strings{"dropAll", "join v1 Bia", "wish v1 1 360 1", "answer v1 v=0\r\n",
                                     "cand v1 candidate:1 1 udp 1 127.0.0.1 9 typ host 0"}));
    session.stop();

    // The server's script writes these two under the same lock. The size is checked as a minimum
    // because the closing "<end>" may follow the three messages.
    std::lock_guard lock(mutex);
    EXPECT_EQ(target, "/ws?code=ABC234");
    ASSERT_GE(fromSender.size(), 3u);
    // Whole texts are compared, so the order of the keys and the absence of spaces are part of the
    // check.
    EXPECT_EQ(fromSender[0], R"({"kind":"exe","name":"Ana","self":"S123456789abcdef","t":"hello","v":2})");
    EXPECT_EQ(fromSender[1], R"({"t":"publish"})");
    EXPECT_EQ(fromSender[2], R"({"sdp":"v=0\r\n","t":"offer","to":"v1"})");
}

} // namespace
} // namespace tz
