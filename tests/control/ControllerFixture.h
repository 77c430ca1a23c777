#pragma once
// A controller over a scripted broadcast and platform, a manual clock and settings in
// memory.
#include "control/AppController.h"

#include "LogCapture.h"
#include "ScriptedApp.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace tz::test {

class ControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        platformOwned = std::make_unique<ScriptedPlatform>();
        platform = platformOwned.get();
        platform->sourceList = {windowTarget(11, "game.exe", "Jogo", 501), windowTarget(12, "chat.exe", "Chat", 502),
                                monitorTarget(1, "Tela 1"), monitorTarget(2, "Tela 2")};
        saved.iconRefreshVersion = kProductVersion;
    }

    AppController& make(CommandLineOptions options = {}) {
        auto broadcastOwned = std::make_unique<ScriptedBroadcast>();
        broadcast = broadcastOwned.get();
        AppControllerDeps deps;
        deps.broadcast = std::move(broadcastOwned);
        deps.platform = std::move(platformOwned);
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

    std::unique_ptr<ScriptedPlatform> platformOwned;
    ScriptedPlatform* platform = nullptr;
    ScriptedBroadcast* broadcast = nullptr;
    ManualClock clock;
    Settings saved;
    int saves = 0;
    std::string updateSite;
    std::unique_ptr<AppController> controller;
    test::LogCapture log;
};

} // namespace tz::test
