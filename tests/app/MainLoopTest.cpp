/*
 * Tests the main loop's turn, its wait time and the tray tooltip against scripted doubles. Most
 * loop tests set fields on the fake broadcast, call turn() with a flag for a hidden window, and
 * check what reached RecordingTray or the log. Much of this is about repetition: a second turn
 * with nothing new must not repeat a tooltip, balloon or log line. The last test makes a real
 * connection attempt and so polls under a deadline.
 */
#include "app/MainLoop.h"

#include "ControllerFixture.h"
#include "LogCapture.h"
#include "ScriptedApp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace tz {
namespace {

using test::ControllerTest;
using test::ScriptedBroadcast;
using test::ScriptedPlatform;

// Keeps what the loop sends in order of arrival, so a test can tell a repeated call from none by
// the vector sizes.
class RecordingTray final : public ITray {
public:
    std::vector<std::string> tips;
    std::vector<std::string> balloons;
    void setTip(const std::string& text) override { tips.push_back(text); }
    void showBalloon(const std::string& title, const std::string& text) override {
        EXPECT_EQ(title, "Tavik Zeraro");
        balloons.push_back(text);
    }
};

// Flags are combined to pin down precedence: connecting outranks paused, and paused outranks a
// closed window.
TEST(TrayTooltip, ByState) {
    EXPECT_EQ(trayTooltip(BroadcastState::Idle, false, false, 0), "Tavik Zeraro");
    EXPECT_EQ(trayTooltip(BroadcastState::CreatingRoom, false, false, 0), "Tavik Zeraro: conectando");
    EXPECT_EQ(trayTooltip(BroadcastState::Reconnecting, true, false, 0), "Tavik Zeraro: conectando");
    EXPECT_EQ(trayTooltip(BroadcastState::Live, true, true, 3), "Tavik Zeraro: pausado");
    EXPECT_EQ(trayTooltip(BroadcastState::Live, false, true, 3), "Tavik Zeraro: janela transmitida fechada");
    EXPECT_EQ(trayTooltip(BroadcastState::Live, false, false, 3), "Tavik Zeraro: ao vivo, 3 assistindo");
}

// The wait runs to the next multiple of 250 ms: 1 at 1249, 249 at 1001, and a full 250 exactly on
// 1000. A nonzero last argument gives 0, and both flags set give -1 in place of a time.
TEST(TurnWait, Cadence) {
    EXPECT_EQ(turnWaitMs(1000, false, true, 2), 0);
    EXPECT_EQ(turnWaitMs(1000, false, true, 0), 250);
    EXPECT_EQ(turnWaitMs(1249, false, false, 0), 1);
    EXPECT_EQ(turnWaitMs(1001, true, false, 0), 249);
    EXPECT_EQ(turnWaitMs(1001, true, true, 0), -1);
}

TEST_F(ControllerTest, TurnShowsTheEndMessageOnlyWhileHidden) {
    AppController& c = make();
    RecordingTray tray;
    MainLoop loop(c, tray);
    c.startTransmission("");
    loop.turn(true);
    EXPECT_EQ(tray.tips.back(), "Tavik Zeraro: conectando");

    broadcast->endMessageValue = "O administrador encerrou a sala.";
    broadcast->stateAfterTick = BroadcastState::Idle;
    loop.turn(true);
    EXPECT_EQ(tray.balloons, std::vector<std::string>{"O administrador encerrou a sala."});
    EXPECT_EQ(tray.tips.back(), "Tavik Zeraro");
    const size_t tipCount = tray.tips.size();
    loop.turn(true);
    EXPECT_EQ(tray.tips.size(), tipCount) << "an unchanged tooltip is not handed over again";
    EXPECT_EQ(tray.balloons.size(), 1u);

    // Shown window: the balloon is dropped, not kept for later.
    broadcast->stateAfterTick.reset();
    c.startTransmission("");
    broadcast->stateAfterTick = BroadcastState::Idle;
    // The turn with the window shown uses up the end of the transmission, so the hidden turn after
    // it has nothing to announce.
    loop.turn(false);
    loop.turn(true);
    EXPECT_EQ(tray.balloons.size(), 1u);
}

TEST_F(ControllerTest, TurnNoticesAClosedSourceOnceAndLogsEachNewSecond) {
    AppController& c = make();
    RecordingTray tray;
    MainLoop loop(c, tray);
    c.selectedSource = 0;
    c.startTransmission("");
    broadcast->stateValue = BroadcastState::Live;
    broadcast->viewers = 2;
    broadcast->closed = true;
    loop.turn(true);
    loop.turn(true);
    EXPECT_EQ(log.count("A fonte transmitida foi fechada; a sala continua na última imagem"), 1u);
    EXPECT_EQ(tray.balloons, std::vector<std::string>{
                                 "A janela transmitida foi fechada. Os espectadores veem a última imagem até ela volta"
                                 "r."});
    EXPECT_EQ(tray.tips.back(), "Tavik Zeraro: janela transmitida fechada");

    broadcast->closed = false;
    broadcast->stats.sequence = 7;
    loop.turn(true);
    loop.turn(true);
    EXPECT_EQ(log.count("pipeline 7"), 1u);
    EXPECT_EQ(c.statsSnapshot.sequence, 7u);
    EXPECT_EQ(tray.tips.back(), "Tavik Zeraro: ao vivo, 2 assistindo");

    // The next transmission's pipeline counts from 0 again: its unpublished snapshot
    // gives no line, its first published second does.
    broadcast->stateValue = BroadcastState::Idle;
    // The loop has to see Idle between the two transmissions: sequence 1 is below the 7 already
    // logged and must still count as new.
    loop.turn(true);
    broadcast->stateValue = BroadcastState::Live;
    broadcast->stats.sequence = 0;
    loop.turn(true);
    EXPECT_EQ(log.count("pipeline 0"), 0u);
    broadcast->stats.sequence = 1;
    loop.turn(true);
    EXPECT_EQ(log.count("pipeline 1"), 1u);
}

TEST(UpdateCheckPickup, AFailedCheckIsLoggedOnce) {
    test::LogCapture log;
    AppControllerDeps deps;
    auto b = std::make_unique<ScriptedBroadcast>();
    deps.broadcast = std::move(b);
    deps.platform = std::make_unique<ScriptedPlatform>();
    deps.load = [] { return Settings{}; };
    deps.save = [](const Settings&) { return true; };
    AppController c(std::move(deps));
    CommandLineOptions options;
    options.site = "http://127.0.0.1:9"; // nothing listens on the discard port
    c.init(0, options);
    RecordingTray tray;
    MainLoop loop(c, tray);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (c.updateCheckPending() && std::chrono::steady_clock::now() < deadline) {
        loop.turn(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A check still pending here ends the test, as the count below would mean nothing. The extra
    // turn shows that the failure is not logged a second time.
    ASSERT_FALSE(c.updateCheckPending());
    loop.turn(true);
    const auto lines = log.lines();
    // Compares the prefix alone, since the error text after it can vary.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("Consulta da versão no site falhou: ", 0) == 0; }),
              1);
}

} // namespace
} // namespace tz
