/*
 * Tests the signaling messages and the session that exchanges them, without a network or real
 * time. The fake connection delivers texts and closures, tick() does the timed work, and the
 * manual clock moves only when a test advances it. Room events and viewer messages take effect on
 * arrival, while hello, pings, time limits and retries wait for a tick. The way to live is start,
 * open, a tick that sends hello, a welcome that triggers publish, and a pub echoing the session's
 * own id. Results are read from the phase, the tick result, the log and the two recorders.
 */
#include "net/SignalingMessages.h"
#include "net/SignalingSession.h"

#include "LogCapture.h"
#include "SignalingFakes.h"

#include <gtest/gtest.h>

namespace tz {
namespace {

using Strings = std::vector<std::string>;

TEST(SignalingMessages, Outgoing) {
    // Keys come out in alphabetical order without blanks, so whole strings can be compared. An
    // empty self id or key is left out of hello.
    EXPECT_EQ(helloMessage("Ana", "", ""), R"({"kind":"exe","name":"Ana","t":"hello","v":2})");
    // The byte FF is not valid UTF-8 and is replaced by U+FFFD, the bytes EF BF BD, so a broken
    // name still yields valid JSON.
    EXPECT_EQ(helloMessage("Jo\xFF", "selfid0123456789", "k"),
              "{\"key\":\"k\",\"kind\":\"exe\",\"name\":\"Jo\xEF\xBF\xBD\",\"self\":\"selfid0123456789\","
              "\"t\":\"hello\",\"v\":2}");
    EXPECT_EQ(publishMessage(), R"({"t":"publish"})");
    EXPECT_EQ(pingMessage(), R"({"t":"ping"})");
    EXPECT_EQ(endMessage(), R"({"t":"end"})");
    EXPECT_EQ(offerMessage("v1", "v=0\r\ns=-\r\n"), R"({"sdp":"v=0\r\ns=-\r\n","t":"offer","to":"v1"})");
    EXPECT_EQ(candidateMessage("v1", "candidate:1 1 udp 1 1.2.3.4 5 typ host", ""),
              R"({"cand":"candidate:1 1 udp 1 1.2.3.4 5 typ host","mid":"0","t":"cand","to":"v1"})");
    EXPECT_EQ(candidateMessage("v1", "candidate:x", "1"), R"({"cand":"candidate:x","mid":"1","t":"cand","to":"v1"})");
    EXPECT_EQ(audMessage("v1", true), R"({"on":true,"t":"aud","to":"v1"})");
    EXPECT_EQ(audMessage("v1", false), R"({"on":false,"t":"aud","to":"v1"})");
    EXPECT_EQ(kickMessage("p2"), R"({"t":"kick","to":"p2"})");
}

// A session on the fake connection, started on a room this sender created.
struct SessionFixture : testing::Test {
    SessionFixture() {
        SignalingParams p;
        p.serverUrl = "https://rooms.example/";
        p.room.code = "ABC234";
        p.room.ownerToken = "tok";
        p.room.key = "";
        p.displayName = "Ana";
        p.selfId = "S123456789abcdef";
        params = p;
    }
    // Brings the session to live without moving the clock, then empties both recorders so that a
    // test sees only what follows. The order matters: hello needs the tick after open(), and the
    // pub must come after the welcome that assigns the id. A failing ASSERT_TRUE leaves just this
    // helper; the calling test goes on.
    void startAndGoLive(const std::string& id = "me") {
        session.start(params);
        conn.open();
        session.tick();
        conn.receive(R"({"t":"welcome","id":")" + id + R"(","owner":true,"v":2})");
        conn.receive(R"({"t":"pub","id":")" + id + R"(","name":"Ana"})");
        ASSERT_TRUE(session.tick().becameLive);
        conn.takeSent();
        peers.take();
    }
    void advance(int64_t ms) { clock.advanceMs(ms); }

    ManualClock clock;
    test::FakeConnection conn;
    test::RecordingPeers peers;
    SignalingParams params;
    // Must stay below the three objects it is built from: members are built in this order and
    // destroyed in reverse, so the session goes before them.
    SignalingSession session{conn, peers, clock};
};

TEST_F(SessionFixture, OpenHelloWelcomePublishLive) {
    test::LogCapture log;
    session.start(params);
    EXPECT_EQ(session.phase(), SignalingPhase::Connecting);
    EXPECT_EQ(conn.urls, Strings{"wss://rooms.example/ws?code=ABC234&token=tok"});

    conn.open();
    EXPECT_TRUE(conn.takeSent().empty()); // hello goes with the next tick
    session.tick();
    // The tick that sends hello also drops all peers, on the first connection as well as after a
    // reconnect.
    EXPECT_EQ(peers.take(), Strings{"dropAll"});
    EXPECT_EQ(conn.takeSent(), Strings{R"({"kind":"exe","name":"Ana","self":"S123456789abcdef","t":"hello","v":2})"});

    conn.receive(R"({"t":"welcome","id":"me","owner":true,"v":2})");
    EXPECT_EQ(conn.takeSent(), Strings{R"({"t":"publish"})"});
    EXPECT_TRUE(log.has("Sala: entrou como me (dono)"));
    EXPECT_EQ(session.ownId(), "me");
    EXPECT_TRUE(session.isOwner());

    // Another publisher does not make this one live; the echo of its own id does.
    conn.receive(R"({"t":"pub","id":"other","name":"Bia"})");
    EXPECT_FALSE(session.tick().becameLive);
    EXPECT_EQ(session.phase(), SignalingPhase::Connecting);
    conn.receive(R"({"t":"pub","id":"me","name":"Ana"})");
    SignalingTick t = session.tick();
    EXPECT_TRUE(t.becameLive);
    EXPECT_FALSE(t.reconnected);
    EXPECT_EQ(session.phase(), SignalingPhase::Live);
    EXPECT_FALSE(log.has("Sinalização: reconectado"));
}

TEST_F(SessionFixture, WelcomeVersionRules) {
    struct Case {
        const char* welcome;
        RoomEndReason reason;
        bool publish;
    };
    // The version must be the integer 2: 2.0 and "2" are a mismatch just as 1 and 3 are. A missing
    // or empty id is ignored instead, with neither an event nor a publish. All rows run on one
    // connection, each after the last.
    const Case cases[] = {
        {R"({"t":"welcome","id":"a","v":2})", RoomEndReason::None, true},
        {R"({"t":"welcome","id":"a","owner":"true","v":2})", RoomEndReason::None, true},
        {R"({"t":"welcome","id":"a","v":1})", RoomEndReason::ProtocolMismatch, false},
        {R"({"t":"welcome","id":"a","v":3})", RoomEndReason::ProtocolMismatch, false},
        {R"({"t":"welcome","id":"a","v":2.0})", RoomEndReason::ProtocolMismatch, false},
        {R"({"t":"welcome","id":"a","v":"2"})", RoomEndReason::ProtocolMismatch, false},
        {R"({"t":"welcome","id":"a"})", RoomEndReason::ProtocolMismatch, false},
        {R"({"t":"welcome","id":"","v":2})", RoomEndReason::None, false},
        {R"({"t":"welcome","v":2})", RoomEndReason::None, false},
    };
    session.start(params);
    conn.open();
    session.tick();
    conn.takeSent();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.welcome);
        conn.receive(c.welcome);
        EXPECT_EQ(session.takeRoomEvent(), c.reason);
        EXPECT_EQ(conn.takeSent(), c.publish ? Strings{R"({"t":"publish"})"} : Strings{});
    }
    // No row has owner as the JSON boolean true; the string "true" does not make an owner.
    EXPECT_FALSE(session.isOwner());
}

TEST_F(SessionFixture, PubBeforeAnyWelcomeIsNotOwn) {
    session.start(params);
    conn.open();
    session.tick();
    // The session has been given no id yet, and an empty id must not pass for its own.
    conn.receive(R"({"t":"pub","id":"","name":"x"})");
    conn.receive(R"({"t":"pub","id":"me"})");
    EXPECT_FALSE(session.tick().becameLive);
}

TEST_F(SessionFixture, RoomEvents) {
    struct Case {
        const char* message;
        RoomEndReason reason;
    };
    // Only the exact text "admin" stands for the admin; a missing by or "Admin" falls back to the
    // owner.
    const Case cases[] = {
        {R"({"t":"closed"})", RoomEndReason::ClosedByOwner},
        {R"({"t":"closed","by":"owner"})", RoomEndReason::ClosedByOwner},
        {R"({"t":"closed","by":"admin"})", RoomEndReason::ClosedByAdmin},
        {R"({"t":"kicked"})", RoomEndReason::KickedByOwner},
        {R"({"t":"kicked","by":"admin"})", RoomEndReason::KickedByAdmin},
        {R"({"t":"kicked","by":"Admin"})", RoomEndReason::KickedByOwner},
        {R"({"t":"full"})", RoomEndReason::RoomFull},
        {R"({"t":"pubfull"})", RoomEndReason::PublishersFull},
        {R"({"t":"locked"})", RoomEndReason::Locked},
        {R"({"t":"pong"})", RoomEndReason::None},
        {R"({"t":"unpub","id":"x"})", RoomEndReason::None},
    };
    startAndGoLive();
    for (const auto& c : cases) {
        conn.receive(c.message);
        EXPECT_EQ(session.takeRoomEvent(), c.reason) << c.message;
        EXPECT_EQ(session.takeRoomEvent(), RoomEndReason::None);
    }
    // Only the last event counts.
    conn.receive(R"({"t":"full"})");
    conn.receive(R"({"t":"locked"})");
    EXPECT_EQ(session.takeRoomEvent(), RoomEndReason::Locked);
    conn.receive(R"({"t":"full"})");
    session.clearRoomEvent();
    EXPECT_EQ(session.takeRoomEvent(), RoomEndReason::None);
    // A room event is merely stored for the caller: the session neither touches the peers nor
    // sends anything because of it.
    EXPECT_TRUE(peers.take().empty());
    EXPECT_TRUE(conn.takeSent().empty());
}

TEST_F(SessionFixture, ViewerMessagesReachThePeers) {
    struct Case {
        const char* message;
        const char* call; // nullptr: ignored
    };
    // A wish lists quality, height and sound. The height counts only as an integer above 0 and up
    // to 4320 and otherwise becomes 0, so 4320 is kept while 4321, 360.0 and -360 give 0. Sound is
    // on only for the boolean true. An unknown quality or an empty sender discards the whole
    // message, whereas a joined without a name is passed on with an empty one, hence the trailing
    // space.
    const Case cases[] = {
        {R"({"t":"joined","id":"v1","name":"Bia"})", "join v1 Bia"},
        {R"({"t":"joined","id":"v2"})", "join v2 "},
        {R"({"t":"joined","id":""})", nullptr},
        {R"({"t":"joined","id":5})", nullptr},
        {R"({"t":"left","id":"v1"})", "leave v1"},
        {R"({"t":"left"})", nullptr},
        {R"({"t":"answer","from":"v1","sdp":"v=0"})", "answer v1 v=0"},
        {R"({"t":"answer","from":"v1","sdp":""})", nullptr},
        {R"({"t":"answer","sdp":"v=0"})", nullptr},
        {R"({"t":"cand","from":"v1","cand":"candidate:1","mid":"0"})", "cand v1 candidate:1 0"},
        {R"({"t":"cand","from":"v1","cand":"candidate:1"})", "cand v1 candidate:1 "},
        {R"({"t":"cand","from":"v1","cand":""})", nullptr},
        {R"({"t":"q","from":"v1","q":"high","h":1080,"a":true})", "wish v1 0 1080 1"},
        {R"({"t":"q","from":"v1","q":"low","h":360})", "wish v1 1 360 0"},
        {R"({"t":"q","from":"v1","q":"off","a":"true"})", "wish v1 2 0 0"},
        {R"({"t":"q","from":"v1","q":"low","h":4320})", "wish v1 1 4320 0"},
        {R"({"t":"q","from":"v1","q":"low","h":4321})", "wish v1 1 0 0"},
        {R"({"t":"q","from":"v1","q":"low","h":5000})", "wish v1 1 0 0"},
        {R"({"t":"q","from":"v1","q":"low","h":0})", "wish v1 1 0 0"},
        {R"({"t":"q","from":"v1","q":"low","h":-360})", "wish v1 1 0 0"},
        {R"({"t":"q","from":"v1","q":"low","h":360.0})", "wish v1 1 0 0"},
        {R"({"t":"q","from":"v1","q":"low","h":18446744073709551615})", "wish v1 1 0 0"},
        {R"({"t":"q","from":"v1","q":"medium","h":360})", nullptr},
        {R"({"t":"q","from":"v1","q":"HIGH"})", nullptr},
        {R"({"t":"q","from":"","q":"high"})", nullptr},
        {R"({"t":"Joined","id":"v1"})", nullptr},
        {R"({"t":"","id":"v1"})", nullptr},
        {R"({"id":"v1"})", nullptr},
        {R"(["t","joined"])", nullptr},
        {"not json", nullptr},
        {R"({"t":"offer","from":"v1","sdp":"x"})", nullptr},
    };
    startAndGoLive();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const int64_t before = session.lastMessageTicks();
        // Without this step, a time stamp that was not renewed would look the same as one that
        // was.
        clock.advanceMs(1);
        conn.receive(c.message);
        EXPECT_EQ(session.lastMessageTicks(), before + clock.msToTicks(1)); // every text counts
        EXPECT_EQ(peers.take(), c.call ? Strings{c.call} : Strings{});
    }
    EXPECT_EQ(session.takeRoomEvent(), RoomEndReason::None);
}

TEST_F(SessionFixture, PingEveryThirtySecondsWhileLive) {
    startAndGoLive();
    advance(29'999);
    session.tick();
    EXPECT_TRUE(conn.takeSent().empty());
    advance(1);
    session.tick();
    EXPECT_EQ(conn.takeSent(), Strings{R"({"t":"ping"})"});
    conn.receive(R"({"t":"pong"})");
    advance(30'000);
    session.tick();
    EXPECT_EQ(conn.takeSent(), Strings{R"({"t":"ping"})"});
}

TEST_F(SessionFixture, SilenceAfter75SecondsReconnects) {
    test::LogCapture log;
    startAndGoLive();
    // A pong at 70 s keeps it alive past 75 s.
    for (int i = 0; i < 70 * 4; ++i) {
        advance(250);
        session.tick();
    }
    conn.receive(R"({"t":"pong"})");
    for (int i = 0; i < 20 * 4; ++i) {
        advance(250);
        EXPECT_FALSE(session.tick().connectionLost);
    }
    EXPECT_EQ(session.phase(), SignalingPhase::Live);
    // Then nothing for 75 s: dropped on the first tick past the limit.
    const int64_t lastText = session.lastMessageTicks();
    SignalingTick t;
    while (!(t = session.tick()).connectionLost) advance(250);
    // The limit is strict, so with steps of 250 ms the loss shows at 75,250 ms, the first step
    // above 75,000.
    EXPECT_GT(clock.ticksNow() - lastText, clock.msToTicks(75'000));
    EXPECT_LE(clock.ticksNow() - lastText, clock.msToTicks(75'250));
    EXPECT_TRUE(log.has("Sinalização: conexão muda (sem resposta ao ping); nova tentativa em 1000 ms"));
    EXPECT_EQ(session.phase(), SignalingPhase::Reconnecting);
    EXPECT_EQ(conn.closes, 1);

    // The retry a second later opens a new connection; every viewer is dropped then.
    conn.receive(R"({"t":"joined","id":"v1"})");
    peers.take();
    advance(1000);
    session.tick();
    EXPECT_EQ(conn.urls.size(), 2u);
    conn.takeSent();
    conn.open();
    session.tick();
    EXPECT_EQ(peers.take(), Strings{"dropAll"});
    EXPECT_EQ(conn.takeSent().size(), 1u); // hello
    conn.receive(R"({"t":"welcome","id":"me2","v":2})");
    conn.receive(R"({"t":"pub","id":"me2"})");
    t = session.tick();
    EXPECT_TRUE(t.becameLive);
    EXPECT_TRUE(t.reconnected);
    EXPECT_TRUE(log.has("Sinalização: reconectado"));
    EXPECT_EQ(session.phase(), SignalingPhase::Live);

    // The back-off starts again at one second.
    conn.drop();
    session.tick();
    // The silence message above is worded differently, so this line can only come from the drop,
    // and 1000 ms instead of 2000 shows that going live has reset the delay.
    EXPECT_TRUE(log.has("Sinalização: conexão perdida; nova tentativa em 1000 ms"));
}

TEST_F(SessionFixture, NotReadyAfterTenSeconds) {
    test::LogCapture log;
    session.start(params);
    // Exactly 10 s is still in time; one millisecond more is too late.
    advance(10'000);
    EXPECT_FALSE(session.tick().connectionLost);
    advance(1);
    EXPECT_TRUE(session.tick().connectionLost);
    EXPECT_TRUE(log.has("Sinalização: conexão não ficou pronta a tempo; nova tentativa em 1000 ms"));
    EXPECT_EQ(session.phase(), SignalingPhase::Reconnecting);
    EXPECT_EQ(conn.closes, 1);
    advance(999);
    session.tick();
    EXPECT_EQ(conn.urls.size(), 1u);
    advance(1);
    session.tick();
    EXPECT_EQ(conn.urls.size(), 2u);
    // A welcome with an empty id does not help: the retry fails 10 s later too.
    conn.open();
    session.tick();
    conn.receive(R"({"t":"welcome","id":"","v":2})");
    advance(10'001);
    EXPECT_TRUE(session.tick().connectionLost);
    // The delay doubles to 2000 ms because the second attempt opened but did not go live; opening
    // alone does not reset it.
    EXPECT_TRUE(log.has("Sinalização: conexão não ficou pronta a tempo; nova tentativa em 2000 ms"));
}

TEST_F(SessionFixture, UnreachableServiceBacksOffAndGivesUp) {
    test::LogCapture log;
    conn.failEveryAttempt = true;
    session.start(params); // the first attempt fails at once
    const int64_t start = clock.ticksNow();
    std::vector<int64_t> connectsAtMs;
    // start() has already connected once, so this begins at 1 and just the retries are collected.
    size_t seenUrls = conn.urls.size();
    SignalingTick t;
    int64_t firstFailureMs = -1;
    while (true) {
        t = session.tick();
        int64_t nowMs = clock.ticksToMs(clock.ticksNow() - start);
        if (t.connectionLost && firstFailureMs < 0) firstFailureMs = nowMs;
        if (conn.urls.size() != seenUrls) {
            connectsAtMs.push_back(nowMs);
            seenUrls = conn.urls.size();
        }
        // The 120 s bound ends the loop if the session does not give up. Leaving before advance()
        // keeps the clock at the tick that gave up.
        if (t.gaveUp || nowMs > 120'000) break;
        advance(250);
    }
    ASSERT_TRUE(t.gaveUp);
    EXPECT_EQ(firstFailureMs, 0);
    // Each failure is noticed on the tick after the attempt; retries follow 1, 2, 4, 8, 8 ... s later.
    EXPECT_EQ(connectsAtMs, (std::vector<int64_t>{1000, 3250, 7500, 15750, 24000, 32250, 40500, 48750}));
    // Given up on the first tick more than 50 s after the first failure.
    EXPECT_EQ(clock.ticksToMs(clock.ticksNow() - start), 50'250);
    EXPECT_EQ(session.phase(), SignalingPhase::Idle);
    Strings backoffs;
    for (const auto& line : log.lines())
        if (line.starts_with("Sinalização: conexão perdida; nova tentativa em "))
            backoffs.push_back(line.substr(line.rfind("em ") + 3));
    // Nine delays for eight retries: the failure of the retry at 48,750 ms is noticed at 49,000
    // and would be followed by another at 57,000, but the session gives up first.
    EXPECT_EQ(backoffs, (Strings{"1000 ms", "2000 ms", "4000 ms", "8000 ms", "8000 ms", "8000 ms", "8000 ms",
                                 "8000 ms", "8000 ms"}));
    EXPECT_EQ(std::string(kSignalingGaveUpText),
              "Sem conexão com o servidor por quase 1 minuto: sua transmissão parou. Confira a internet e "
              "transmita de novo.");
}

TEST_F(SessionFixture, ConnectRefusedOrNoUrlTakesTheReconnectPath) {
    test::LogCapture log;
    params.serverUrl = "not a url";
    session.start(params);
    EXPECT_TRUE(conn.urls.empty());
    // Without a usable address connect() is not called at all, yet the session closes the
    // connection and reports the loss on the next tick, with the usual first delay.
    EXPECT_EQ(conn.closes, 1);
    EXPECT_TRUE(session.tick().connectionLost);
    EXPECT_TRUE(log.has("Sinalização: conexão perdida; nova tentativa em 1000 ms"));
}

TEST_F(SessionFixture, StopClosesWithoutSending) {
    startAndGoLive();
    const int closes = conn.closes;
    session.stop();
    EXPECT_EQ(conn.closes, closes + 1);
    // stop() tells the server nothing, not even the end message.
    EXPECT_TRUE(conn.takeSent().empty());
    EXPECT_EQ(session.phase(), SignalingPhase::Idle);
    // Longer than the 75 s silence limit and the 50 s limit for giving up, so a timer still
    // running after stop() would show.
    advance(100'000);
    SignalingTick t = session.tick();
    EXPECT_FALSE(t.connectionLost || t.gaveUp || t.becameLive);
    EXPECT_EQ(conn.urls.size(), 1u);
}

TEST_F(SessionFixture, SignalingUrlWithoutToken) {
    params.serverUrl = "http://127.0.0.1:8787";
    params.room.ownerToken = "";
    session.start(params);
    EXPECT_EQ(conn.urls, Strings{"ws://127.0.0.1:8787/ws?code=ABC234"});
}

} // namespace
} // namespace tz
