// The room API and the signaling session against tools/the room service, the local room service.
#include "net/Json.h"
#include "net/RoomApi.h"
#include "net/RoomLinks.h"
#include "net/SignalingSession.h"
#include "net/WebSocket.h"
#include "net/UpdateCheck.h"

#include "LogCapture.h"
#include "SignalingFakes.h"
#include "support/Devroom.h"

#include <gtest/gtest.h>

#include <deque>

namespace tz {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// googletest builds a new fixture for each test, so each one has its own room service, and
// settings made through admin() do not carry over. When problem() gives a reason, the test is
// skipped instead of failing.
struct DevroomTest : testing::Test {
    void SetUp() override {
        if (!devroom.problem().empty()) GTEST_SKIP() << devroom.problem();
    }
    test::Devroom devroom;
};

// Polls pred about every 5 ms until it holds or limit passes. pred runs before the deadline is
// checked, so a condition that already holds succeeds without a pump. pump does the work that lets
// pred change, such as ticking a session.
template <class Pred>
bool eventually(Pred pred, std::function<void()> pump = {}, std::chrono::milliseconds limit = 8000ms) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (pump) pump();
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A browser viewer as the service sees it: a "web" participant on a plain WebSocket.
struct Viewer {
    Viewer(const std::string& serverUrl, const std::string& code, const std::string& name) {
        // The callbacks are set before connect(), so neither the opening nor an early message is
        // missed.
        ws.onOpen = [this, name] {
            nlohmann::json hello{{"t", "hello"}, {"v", 2}, {"kind", "web"}, {"name", name}};
            ws.send(compactJson(hello));
        };
        ws.onMessage = [this](const std::string& text) {
            std::lock_guard lock(mutex);
            messages.push_back(parseJsonObject(text));
        };
        ws.connect(*signalingUrl(serverUrl, code, ""));
    }
    // The first message of type t received so far, removed from the queue.
    std::optional<nlohmann::json> take(const std::string& t) {
        std::lock_guard lock(mutex);
        for (auto it = messages.begin(); it != messages.end(); ++it)
            if (jsonString(*it, "t") == t) {
                // Copied out first, because erase() destroys the element.
                auto m = *it;
                messages.erase(it);
                return m;
            }
        return std::nullopt;
    }
    // Messages of other types stay queued, so a test may wait for them in another order than they
    // arrive. If none comes within the 8 second limit, the result is an empty object, not an
    // exception.
    nlohmann::json waitFor(const std::string& t) {
        std::optional<nlohmann::json> m;
        eventually([&] { return (m = take(t)).has_value(); });
        return m.value_or(nlohmann::json::object());
    }

    std::mutex mutex;
    std::deque<nlohmann::json> messages;
    // Must stay the last member: destruction runs in reverse order, so the socket goes first,
    // while the mutex and queue its callbacks use still exist.
    WebSocket ws;
};

TEST_F(DevroomTest, RoomApi) {
    // An empty code creates a room and a given code joins one; the last argument is the password.
    RoomSetupResult created = runRoomSetup(devroom.url(), "", "");
    ASSERT_TRUE(created.room) << created.error;
    EXPECT_TRUE(normalizeRoomCode(created.room->code));
    EXPECT_FALSE(created.room->ownerToken.empty());
    EXPECT_GT(created.room->expiresAt, 0);
    EXPECT_FALSE(created.room->locked);
    EXPECT_TRUE(created.iceServers.empty());

    RoomSetupResult locked = runRoomSetup(devroom.url(), "", "senha1");
    ASSERT_TRUE(locked.room) << locked.error;
    EXPECT_TRUE(locked.room->locked);
    EXPECT_TRUE(isValidRoomKey(locked.room->key));
    const std::string code = locked.room->code;

    RoomSetupResult joined = runRoomSetup(devroom.url(), code, "senha1");
    ASSERT_TRUE(joined.room) << joined.error;
    // The same password on the same room leads to the same key, while the joining side gets no
    // owner token.
    EXPECT_EQ(joined.room->key, locked.room->key);
    EXPECT_TRUE(joined.room->ownerToken.empty());

    RoomSetupResult wrong = runRoomSetup(devroom.url(), code, "errada");
    EXPECT_FALSE(wrong.room);
    EXPECT_EQ(wrong.error, "senha errada");
    EXPECT_TRUE(wrong.needsPassword);

    RoomSetupResult noPassword = runRoomSetup(devroom.url(), code, "");
    EXPECT_FALSE(noPassword.room);
    EXPECT_EQ(noPassword.error, "esta sala tem senha");
    EXPECT_TRUE(noPassword.needsPassword);

    RoomSetupResult gone = runRoomSetup(devroom.url(), "ZZZZZZ", "");
    EXPECT_EQ(gone.error, "sala não encontrada (código errado ou sala já encerrada)");

    // The service's ICE list, filtered: TURN over TCP and TLS go.
    ASSERT_TRUE(devroom.admin("ice", R"({"iceServers":[{"urls":["stun:127.0.0.1:3478",
        "turn:127.0.0.1:3478?transport=udp","turn:127.0.0.1:3478?transport=tcp","turns:127.0.0.1"],
        "username":"u","credential":"c"}]})"));
    RoomSetupResult withIce = runRoomSetup(devroom.url(), "", "");
    ASSERT_TRUE(withIce.room) << withIce.error;
    // Of the four URLs, STUN and TURN over UDP remain in the order given, so index 1 is the TURN
    // server.
    ASSERT_EQ(withIce.iceServers.size(), 2u);
    EXPECT_EQ(withIce.iceServers[1].type, rtc::IceServer::Type::Turn);
    EXPECT_EQ(withIce.iceServers[1].username, "u");

    ASSERT_TRUE(devroom.admin("http-fail", R"({"status":500,"times":1})"));
    RoomSetupResult failed = runRoomSetup(devroom.url(), "", "");
    EXPECT_EQ(failed.error, "o servidor está com problemas (HTTP 500); tente de novo em alguns minutos");

    UpdateCheckResult version = fetchSiteVersion(devroom.url() + "/version.json");
    EXPECT_EQ(version.version, "0.6.2");
    EXPECT_EQ(version.error, "");
}

// A sender's session on a room it created, ticked like the GUI loop.
struct SenderFixture : DevroomTest {
    void SetUp() override {
        DevroomTest::SetUp();
        // GTEST_SKIP returns only from the base SetUp(), so without this check the code below
        // would still try to create a room on a service that has a problem.
        if (IsSkipped()) return;
        RoomSetupResult r = runRoomSetup(devroom.url(), "", password);
        ASSERT_TRUE(r.room) << r.error;
        room = *r.room;
        params.serverUrl = devroom.url();
        // A copy, so a test can alter params.room, as the password test does with the key, and
        // still find the original in room.
        params.room = room;
        params.displayName = "Ana";
        params.selfId = "S123456789abcdef";
    }
    void tick() {
        SignalingTick t = session.tick();
        // Kept because tickUntil() does not return the ticks it ran; anyTick() searches them later
        // for a flag that may have been set on just one.
        ticks.push_back(t);
    }
    bool tickUntil(std::function<bool()> pred, std::chrono::milliseconds limit = 8000ms) {
        return eventually(pred, [this] { tick(); }, limit);
    }
    bool anyTick(bool SignalingTick::*flag) const {
        for (const auto& t : ticks)
            if (t.*flag) return true;
        return false;
    }

    std::string password;
    RoomInfo room;
    SignalingParams params;
    test::LogCapture log;
    test::RecordingPeers peers;
    WebSocket client;
    // Declared after client and peers, which its constructor takes, so it is built once they exist
    // and destroyed before them.
    SignalingSession session{client, peers, systemClock()};
    std::vector<SignalingTick> ticks;
};

TEST_F(SenderFixture, ViewersOffersWishesAndAReconnection) {
    session.start(params);
    ASSERT_TRUE(tickUntil([&] { return session.phase() == SignalingPhase::Live; }));
    EXPECT_TRUE(session.isOwner());
    const std::string me = session.ownId();
    EXPECT_TRUE(log.has("Sala: entrou como " + me + " (dono)"));

    Viewer viewer(devroom.url(), room.code, "Bia");
    auto welcome = viewer.waitFor("welcome");
    const std::string viewerId = jsonString(welcome, "id");
    ASSERT_FALSE(viewerId.empty());
    EXPECT_EQ(jsonString(viewer.waitFor("pub"), "id"), me);

    std::vector<std::string> calls;
    // calls keeps everything taken so far, so a call that arrived while the test waited for
    // another one is still found.
    auto collect = [&](const std::string& want) {
        return tickUntil([&] {
            for (auto& c : peers.take()) calls.push_back(c);
            return std::find(calls.begin(), calls.end(), want) != calls.end();
        });
    };
    EXPECT_TRUE(collect("join " + viewerId + " Bia"));

    EXPECT_TRUE(session.send(offerMessage(viewerId, "v=0\r\n")));
    auto offer = viewer.waitFor("offer");
    EXPECT_EQ(jsonString(offer, "from"), me);
    EXPECT_EQ(jsonString(offer, "sdp"), "v=0\r\n");
    EXPECT_TRUE(session.send(audMessage(viewerId, false)));
    EXPECT_FALSE(jsonTrue(viewer.waitFor("aud"), "on"));

    viewer.ws.send(compactJson({{"t", "answer"}, {"to", me}, {"sdp", "v=0\r\n"}}));
    viewer.ws.send(compactJson({{"t", "cand"}, {"to", me}, {"cand", "candidate:1 1 udp 1 127.0.0.1 9 typ host"}, {"mid", "0"}}));
    // Expected below as "wish", the viewer's id, then 1 360 1: low is quality 1, h is the height,
    // and a true arrives as 1.
    viewer.ws.send(compactJson({{"t", "q"}, {"to", me}, {"q", "low"}, {"h", 360}, {"a", true}}));
    EXPECT_TRUE(collect("answer " + viewerId + " v=0\r\n"));
    EXPECT_TRUE(collect("cand " + viewerId + " candidate:1 1 udp 1 127.0.0.1 9 typ host 0"));
    EXPECT_TRUE(collect("wish " + viewerId + " 1 360 1"));

    // The service drops the sender's connection: it reconnects, drops its viewers and
    // hears of them again.
    calls.clear();
    ASSERT_TRUE(devroom.admin("drop", compactJson({{"id", me}})));
    // Reconnecting has to be awaited first. The phase may still be Live just after the drop, so
    // waiting for Live alone could succeed before anything was lost.
    ASSERT_TRUE(tickUntil([&] { return session.phase() == SignalingPhase::Reconnecting; }));
    EXPECT_TRUE(log.has("Sinalização: conexão perdida; nova tentativa em 1000 ms"));
    ASSERT_TRUE(tickUntil([&] { return session.phase() == SignalingPhase::Live; }));
    EXPECT_TRUE(anyTick(&SignalingTick::reconnected));
    EXPECT_TRUE(log.has("Sinalização: reconectado"));
    EXPECT_TRUE(collect("join " + viewerId + " Bia"));
    // calls was cleared before the drop, so its front is the first call since then: the old
    // viewers are dropped before any joins again.
    EXPECT_EQ(calls.front(), "dropAll");

    // Viewer leaves.
    viewer.ws.close();
    EXPECT_TRUE(collect("leave " + viewerId));

    // The administrator removes this sender.
    ASSERT_TRUE(devroom.admin("kick", compactJson({{"id", session.ownId()}})));
    RoomEndReason reason = RoomEndReason::None;
    // The assignment inside the predicate keeps the event that ended the wait, so it can be
    // compared afterwards.
    ASSERT_TRUE(tickUntil([&] { return (reason = session.takeRoomEvent()) != RoomEndReason::None; }));
    EXPECT_EQ(reason, RoomEndReason::KickedByAdmin);
    session.stop();
}

TEST_F(SenderFixture, OwnerEndsTheRoom) {
    session.start(params);
    ASSERT_TRUE(tickUntil([&] { return session.phase() == SignalingPhase::Live; }));
    Viewer viewer(devroom.url(), room.code, "Bia");
    // The viewer has to be in the room before it ends, or no closing message would reach it.
    viewer.waitFor("welcome");
    EXPECT_TRUE(session.send(endMessage()));
    EXPECT_EQ(jsonString(viewer.waitFor("closed"), "by"), "owner");
    session.stop();
}

TEST_F(SenderFixture, OtherProtocolVersionEndsBeforePublishing) {
    // Set before start(), because the session meets the welcome message as it joins. A version
    // written as 2.0 has to count as a mismatch.
    ASSERT_TRUE(devroom.admin("welcome-v", R"({"raw":"2.0"})"));
    session.start(params);
    RoomEndReason reason = RoomEndReason::None;
    ASSERT_TRUE(tickUntil([&] { return (reason = session.takeRoomEvent()) != RoomEndReason::None; }));
    EXPECT_EQ(reason, RoomEndReason::ProtocolMismatch);
    EXPECT_NE(session.phase(), SignalingPhase::Live);
    session.stop();
}

struct LockedSenderFixture : SenderFixture {
    // The constructor runs before SetUp(), which creates the room with this password.
    LockedSenderFixture() { password = "senha1"; }
};

TEST_F(LockedSenderFixture, PasswordRoomNeedsItsKey) {
    params.room.key.clear();
    session.start(params);
    RoomEndReason reason = RoomEndReason::None;
    ASSERT_TRUE(tickUntil([&] { return (reason = session.takeRoomEvent()) != RoomEndReason::None; }));
    EXPECT_EQ(reason, RoomEndReason::Locked);
    session.stop();

    params.room.key = room.key;
    // The same session object is started again after stop(), and the earlier Locked ending must
    // not keep it from going Live.
    session.start(params);
    EXPECT_TRUE(tickUntil([&] { return session.phase() == SignalingPhase::Live; }));
    session.stop();
}

} // namespace
} // namespace tz
