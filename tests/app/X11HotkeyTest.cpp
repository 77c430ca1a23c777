// The global hotkey's X11 key grab against a private Xvfb, pressed through XTest
// (xdotool): one call per press, also with Caps Lock on, and BadAccess when another
// client holds the same combination.
#include "../capture/Xvfb.h"
#include "app/linux/X11Hotkey.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace tz {
namespace {

bool waitFor(const std::atomic<int>& value, int want) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (value.load() < want && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return value.load() >= want;
}

int xdotool(const std::string& args) { return std::system(("xdotool " + args).c_str()); }

TEST(X11Hotkey, GrabsPressesOnceAndReportsAKeyTakenByAnotherClient) {
    test::Xvfb xvfb;
    std::string error;
    ASSERT_TRUE(xvfb.start(error)) << error;

    std::atomic<int> presses{0};
    X11Hotkey hotkey([&] { ++presses; });
    const Hotkey key = *parseHotkey("Ctrl+Shift+F9");
    ASSERT_EQ(hotkey.grab(key), 0u);

    ASSERT_EQ(xdotool("key ctrl+shift+F9"), 0);
    EXPECT_TRUE(waitFor(presses, 1));
    ASSERT_EQ(xdotool("key Caps_Lock ctrl+shift+F9 Caps_Lock"), 0);
    EXPECT_TRUE(waitFor(presses, 2));
    // Other combinations are not ours.
    ASSERT_EQ(xdotool("key ctrl+F9 shift+F9 F9"), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(presses.load(), 2);

    X11Hotkey other([] {});
    EXPECT_EQ(other.grab(key), 10u); // BadAccess
    X11Hotkey free([] {});
    EXPECT_EQ(free.grab(*parseHotkey("Alt+Q")), 0u);
}

TEST(X11Hotkey, WithoutADisplayNothingIsGrabbed) {
    const char* saved = std::getenv("DISPLAY");
    const std::string keep = saved ? saved : "";
    unsetenv("DISPLAY");
    X11Hotkey hotkey([] {});
    EXPECT_EQ(hotkey.grab(*parseHotkey("F5")), 1u);
    if (saved) setenv("DISPLAY", keep.c_str(), 1);
}

} // namespace
} // namespace tz
