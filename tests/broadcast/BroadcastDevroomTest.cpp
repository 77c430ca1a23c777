// The real Broadcast against the local room service on loopback: the test pattern,
// the software encoder, the real room setup and signaling; no viewers.
#include "broadcast/Broadcast.h"

#include "DevRoom.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

namespace tz {
namespace {

using test::DevRoom;
using test::LogCapture;

class BroadcastDevroomTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can rely on a running
    // service and an initialized pipeline.
    void SetUp() override {
        ASSERT_FALSE(room.url().empty()) << "devroom did not start";
        std::string error;
        ASSERT_TRUE(broadcast.pipeline().initialize(std::nullopt, error)) << error;
    }

    // Ticks as the main loop does (every 20 ms here) until `done` or the time-out.
    bool tickUntil(const std::function<bool()>& done, int seconds) {
        // The steady clock keeps the time-out right even if the system time is changed during the
        // wait.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            broadcast.tick();
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    void startLive() {
        CaptureTarget pattern;
        pattern.kind = CaptureKind::TestPattern;
        pattern.title = "Padrão de teste";
        pattern.patternWidth = 640;
        pattern.patternHeight = 360;
        pattern.patternFps = 10;
        RoomRequest request;
        request.server = room.url();
        request.name = "Teste";
        request.self = "broadcastTest-01";
        broadcast.start(pattern, EncoderConfig{Codec::H264, 640, 360, 30, 1000}, request);
        ASSERT_EQ(broadcast.state(), BroadcastState::CreatingRoom) << broadcast.endMessage();
        // Connecting is only passed through, so it is sampled after each tick. Idle also ends the
        // wait: a failed start is then reported at once with its end message instead of after 15
        // seconds.
        bool sawConnecting = false;
        ASSERT_TRUE(tickUntil(
            [&] {
                sawConnecting |= broadcast.state() == BroadcastState::Connecting;
                return broadcast.state() == BroadcastState::Live ||
                       broadcast.state() == BroadcastState::Idle;
            },
            15));
        ASSERT_EQ(broadcast.state(), BroadcastState::Live) << broadcast.endMessage();
        EXPECT_TRUE(sawConnecting);
        ASSERT_TRUE(broadcast.room());
        EXPECT_TRUE(broadcast.ownsRoom());
        EXPECT_FALSE(broadcast.ownId().empty());
    }

    // Declared before the broadcast and so destroyed after it: the service is still there while
    // the broadcast shuts down.
    DevRoom room{TZ_DEVROOM_SCRIPT};
    Broadcast broadcast;
};

TEST_F(BroadcastDevroomTest, GoesLiveAndEndsWhenTheAdministratorClosesTheRoom) {
    // Captured before startLive(), because the two room lines checked below are logged on the way
    // to Live.
    LogCapture log;
    startLive();
    EXPECT_TRUE(log.hasSubstring("Sala criada: " + broadcast.room()->code + "; "));
    EXPECT_TRUE(log.has("Sala: entrou como " + broadcast.ownId() + " (dono)"));
    // The pipeline runs: the software encoder's high track produces frames.
    ASSERT_TRUE(tickUntil([&] { return broadcast.pipeline().stats().sequence >= 2; }, 10));
    EXPECT_TRUE(broadcast.pipeline().stats().tracks[0].sessionOpen);
    EXPECT_NE(broadcast.pipelineLine(broadcast.pipeline().stats()).find("; 0 peer(s)"),
              std::string::npos);

    // The raw string pieces join into a body such as {"code":"ABCDEF"}; 200 means the service
    // accepted the command. The broadcast learns of it only through signaling, hence the wait for
    // Idle below.
    ASSERT_EQ(room.admin("close", R"({"code":")" + broadcast.room()->code + R"("})"),
              std::optional<uint32_t>(200));
    ASSERT_TRUE(tickUntil([&] { return broadcast.state() == BroadcastState::Idle; }, 10));
    EXPECT_EQ(broadcast.endMessage(), "O administrador encerrou a sala.");
    EXPECT_TRUE(log.has("Transmissão encerrada com erro: O administrador encerrou a sala."));
    EXPECT_TRUE(log.has("Transmissão parada"));
    EXPECT_FALSE(broadcast.pipeline().capturing());
}

TEST_F(BroadcastDevroomTest, ADroppedConnectionComesBack) {
    startLive();
    // Starts after going live, so the lines checked below can only come from the drop and the
    // recovery.
    LogCapture log;
    ASSERT_EQ(room.admin("drop", R"({"id":")" + broadcast.ownId() + R"("})"),
              std::optional<uint32_t>(200));
    ASSERT_TRUE(tickUntil([&] { return broadcast.state() == BroadcastState::Reconnecting; }, 10));
    EXPECT_TRUE(log.hasSubstring("Sinalização: conexão perdida; nova tentativa em 1000 ms"));
    // The first retry is announced for 1000 ms later, so 15 seconds leave room for several
    // attempts on a slow machine.
    ASSERT_TRUE(tickUntil([&] { return broadcast.state() == BroadcastState::Live; }, 15));
    EXPECT_TRUE(log.has("Sinalização: reconectado"));

    // The owner ends the room; the service confirms by removing it.
    const std::string code = broadcast.room()->code;
    broadcast.endRoom();
    // No tick in between: endRoom() itself must leave the broadcast idle, and with no end message,
    // since the owner chose this end.
    EXPECT_EQ(broadcast.state(), BroadcastState::Idle);
    EXPECT_EQ(broadcast.endMessage(), "");
    EXPECT_EQ(room.admin("rooms/" + code, ""), std::optional<uint32_t>(404));
}

} // namespace
} // namespace tz
