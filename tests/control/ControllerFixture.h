#pragma once
// The controller's tests: a scripted controller with two windows and two monitors, and
// the log lines of the test.
#include "LogCapture.h"
#include "ScriptedController.h"

#include <gtest/gtest.h>

namespace tz::test {

class ControllerTest : public ::testing::Test, public ScriptedController {
protected:
    void SetUp() override {
        newPlatform({windowTarget(11, "game.exe", "Jogo", 501), windowTarget(12, "chat.exe", "Chat", 502),
                     monitorTarget(1, "Tela 1"), monitorTarget(2, "Tela 2")});
        saved.iconRefreshVersion = kProductVersion;
    }

    test::LogCapture log;
};

} // namespace tz::test
