#pragma once
// The main loop's work that is not drawing, one turn at a time: the update check's
// answer, the broadcast's tick, the controller's per-turn checks, the tray tooltip and
// the balloon. The window's loop (or the headless run) calls turn() every 250 ms.
#include "control/AppController.h"

#include <cstdint>
#include <string>

namespace tz {

// The tray icon as the loop sees it (the notification area on Windows; standard
// output in the headless run).
class ITray {
public:
    virtual ~ITray() = default;
    // Only called when the text differs from the last one handed over.
    virtual void setTip(const std::string& text) = 0;
    virtual void showBalloon(const std::string& title, const std::string& text) = 0;
};

// The tooltip for the broadcast's state.
std::string trayTooltip(BroadcastState state, bool paused, bool sourceClosed, uint64_t viewers);

// How long the loop waits before its next turn: 0 during the fast turns after a
// message, else up to the next multiple of 250 ms of the tick count; -1 (no time-out)
// while the window is hidden and nothing is transmitted.
int64_t turnWaitMs(uint64_t tickCountMs, bool windowHidden, bool idle, int fastTurns);

class MainLoop {
public:
    MainLoop(AppController& controller, ITray& tray) : controller_(controller), tray_(tray) {}

    // One turn's work after the messages were dispatched and before drawing.
    void turn(bool windowHidden);

    // A balloon waiting for the end of the turn (the window may add one).
    std::string pendingBalloon;

private:
    void takeUpdateCheck();

    AppController& controller_;
    ITray& tray_;
    std::string lastTip_;
    uint64_t lastStatsSequence_ = 0;
};

} // namespace tz
