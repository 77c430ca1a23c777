#pragma once
// A controller on scripted seams: a broadcast that records, a platform with a source
// list, a clipboard and a browser, a manual clock and settings in memory.
#include "ScriptedApp.h"
#include "control/AppController.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tz::test {

class ScriptedController {
public:
    ScriptedController() {
        newPlatform({windowTarget(11, "game.exe", "Jogo", 501), windowTarget(12, "chrome.exe", "Sala", 502),
                     monitorTarget(1, "Tela 1")});
        saved.iconRefreshVersion = kProductVersion;
    }

    // A fresh platform with these sources for the next make().
    void newPlatform(std::vector<CaptureTarget> sources) {
        platformOwned_ = std::make_unique<ScriptedPlatform>();
        platform = platformOwned_.get();
        platform->sourceList = std::move(sources);
    }

    // The controller, initialised from `saved` and `options`; `pipelineOk` false gives
    // a PC that cannot transmit.
    AppController& make(CommandLineOptions options = {}, bool pipelineOk = true) {
        auto b = std::make_unique<ScriptedBroadcast>();
        b->pipelineOk = pipelineOk;
        broadcast = b.get();
        AppControllerDeps deps;
        deps.broadcast = std::move(b);
        deps.platform = std::move(platformOwned_);
        deps.clock = &clock;
        deps.load = [this] { return saved; };
        deps.save = [this](const Settings& s) {
            saved = s;
            ++saves;
            return true;
        };
        deps.startUpdateCheck = [this](UpdateCheck&, const std::string& site) { updateSite = site; };
        controller = std::make_unique<AppController>(std::move(deps));
        controller->init(0, options);
        return *controller;
    }

    // A transmission that has reached `state` in a room (owned when `owner`).
    void goLive(BroadcastState state = BroadcastState::Live, bool owner = true, bool locked = false) {
        controller->startTransmission("");
        broadcast->stateValue = state;
        RoomInfo room;
        room.code = "K7M3QX";
        room.locked = locked;
        if (owner) room.ownerToken = "dono";
        broadcast->roomValue = room;
        broadcast->ownsRoomValue = owner;
    }

    ManualClock clock;
    Settings saved;
    int saves = 0;
    std::string updateSite; // where the update check was started
    ScriptedPlatform* platform = nullptr;
    ScriptedBroadcast* broadcast = nullptr;
    std::unique_ptr<AppController> controller;

private:
    std::unique_ptr<ScriptedPlatform> platformOwned_;
};

} // namespace tz::test
