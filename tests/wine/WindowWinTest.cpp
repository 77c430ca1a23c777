// The Windows window as the program draws it: the shell, Dear ImGui 1.92's Win32 and
// DX11 back ends and the shared panels, on a scripted controller, idle and live. Each
// view is saved as a PNG beside this program (window-idle.png, window-live.png).
// Wine ships no Segoe UI, so the panels fall back to the library's built-in font.
#include "app/win/GuiFrame.h"
#include "app/win/WindowShell.h"
#include "base/win/Utf16.h"
#include "ui/Frame.h"
#include "ui/Look.h"
#include "ui/WindowBackground.h"
#include "ui/MainWindow.h"

#include "BackBuffer.h"
#include "Png.h"
#include "LogCapture.h"
#include "WineTest.h"
#include "control/ScriptedApp.h"

#include <imgui.h>
#include <imgui_impl_win32.h>

#include <gtest/gtest.h>

#include <cstring>

namespace tz {
namespace {

using namespace win;

using wintest::Picture;
using wintest::readBackBuffer;

std::string windowsDirectory() {
    wchar_t dir[MAX_PATH];
    const UINT n = GetWindowsDirectoryW(dir, MAX_PATH);
    return n > 0 && n < MAX_PATH ? wideToUtf8(std::wstring_view(dir, n)) : std::string();
}

class GuiWindow : public ::testing::Test {
protected:
    void SetUp() override {
        wintest::removeProgramFolders();
        auto b = std::make_unique<test::ScriptedBroadcast>();
        auto p = std::make_unique<test::ScriptedPlatform>();
        broadcast = b.get();
        p->sourceList = {test::windowTarget(0x1234, "jogo.exe", "Partida", 77),
                         test::monitorTarget(0x10001, "Tela inteira - Monitor 1 (1280x1024)")};
        AppControllerDeps deps;
        deps.broadcast = std::move(b);
        deps.platform = std::move(p);
        deps.load = [] { return Settings{}; };
        deps.save = [](const Settings&) { return true; };
        deps.startUpdateCheck = [](UpdateCheck&, const std::string&) {};
        controller = std::make_unique<AppController>(std::move(deps));
        controller->init(0, {});
        std::strcpy(controller->nameField, "Maria");
        controller->gpuText = "NVIDIA GeForce GTX 470 (NVIDIA NVENC)";

        ASSERT_TRUE(registerWindowClass(GetModuleHandleW(nullptr)));
        window = createMainWindow(GetModuleHandleW(nullptr), 1.0f);
        ASSERT_NE(window, nullptr);
        applyTitleBar(window);
        ASSERT_TRUE(gui.create(window));
        shell() = ShellState{};
        shell().controller = controller.get();
        registerHotkey(window, *controller);
        ShowWindow(window, SW_SHOW);

        IMGUI_CHECKVERSION();
        ImGui::CreateContext();
        ImGui::GetIO().IniFilename = nullptr;
        ui::applyStyle();
        ui::loadFonts(ui::windowsFontFiles(windowsDirectory()));
        base = ImGui::GetStyle();
        ui::applyScale(base, 1.0f);
        startGuiBackends(window, gui);
    }
    void TearDown() override {
        stopGuiBackends();
        ImGui::DestroyContext();
        shell().controller = nullptr;
        UnregisterHotKey(window, kHotkeyId);
        gui.release();
        if (window) DestroyWindow(window);
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        }
        unregisterWindowClass(GetModuleHandleW(nullptr));
    }

    // A few frames (the first ones lay the panels out), then the last one's picture.
    Picture draw(int frames = 4) {
        GuiFrameTarget target(gui);
        return draw(target, frames);
    }
    Picture draw(GuiFrameTarget& target, int frames = 4) {
        Picture shot;
        target.beforePresent = [&](GuiDevice& g) { shot = readBackBuffer(g); };
        for (int i = 0; i < frames; ++i) {
            MSG msg;
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
            ui::drawFrame(target, [&] { ui::drawMainWindow(*controller); });
        }
        return shot;
    }

    // Pixels that are not the window background.
    static size_t drawnPixels(const Picture& p) {
        size_t n = 0;
        for (size_t i = 0; i + 3 < p.rgba.size(); i += 4)
            if (p.rgba[i] != ui::redOf(ui::kWindowBackground) || p.rgba[i + 1] != ui::greenOf(ui::kWindowBackground) ||
                p.rgba[i + 2] != ui::blueOf(ui::kWindowBackground))
                ++n;
        return n;
    }

    test::ScriptedBroadcast* broadcast = nullptr;
    std::unique_ptr<AppController> controller;
    HWND window = nullptr;
    GuiDevice gui;
    ImGuiStyle base;
};

TEST_F(GuiWindow, IdleAndLiveViews) {
    const Picture idle = draw();
    constexpr uint32_t kWidth = kWindowWidth, kHeight = kWindowHeight;
    ASSERT_EQ(idle.width, kWidth);
    ASSERT_EQ(idle.height, kHeight);
    EXPECT_GT(drawnPixels(idle), kWidth * kHeight / 50) << "the idle panels drew next to nothing";
    EXPECT_TRUE(wintest::writePng("window-idle.png", idle.width, idle.height, idle.rgba));

    controller->startTransmission("");
    ASSERT_EQ(broadcast->starts.size(), 1u) << controller->statusText;
    broadcast->stateValue = BroadcastState::Live;
    RoomInfo room;
    room.code = "K7M3QX";
    room.ownerToken = "dono";
    broadcast->roomValue = room;
    broadcast->viewers = 2;
    const Picture live = draw();
    ASSERT_EQ(live.width, kWidth);
    EXPECT_GT(drawnPixels(live), kWidth * kHeight / 50);
    EXPECT_NE(live.rgba, idle.rgba) << "the live view looks like the idle one";
    EXPECT_TRUE(wintest::writePng("window-live.png", live.width, live.height, live.rgba));
    std::printf("screenshots: window-idle.png, window-live.png beside %s\n", "window_win.exe");
}

// A driver update or a TDR removes the window's device: Present says so, and the next
// frames are drawn on a new device and swap chain, the back end's fonts uploaded again.
TEST_F(GuiWindow, ALostDeviceIsReplacedAndTheWindowDrawsAgain) {
    GuiFrameTarget target(gui);
    const Picture before = draw(target);
    Microsoft::WRL::ComPtr<ID3D11Device> old = gui.device; // kept, so a new one cannot reuse its address
    target.presented(S_OK);
    EXPECT_EQ(gui.device.Get(), old.Get());

    test::LogCapture log;
    target.presented(DXGI_ERROR_DEVICE_REMOVED);
    EXPECT_FALSE(target.deviceLost());
    EXPECT_NE(gui.device.Get(), old.Get());
    EXPECT_TRUE(log.hasSubstring("Janela: o Direct3D 11 perdeu o device (0x887A0005"));
    EXPECT_TRUE(log.has("Janela: novo device do Direct3D 11"));
    const Picture after = draw(target);
    ASSERT_EQ(after.width, before.width);
    EXPECT_GT(drawnPixels(after), size_t(kWindowWidth) * kWindowHeight / 50);
    EXPECT_EQ(after.rgba, before.rgba) << "the new device draws the same window";
}

// The program stops the back ends after the Win32 one has looked for a gamepad, which
// starts XInput's device thread (under Wine a thread of its own in xinput1_4.dll). The
// process has to survive that stop every time, with XInput still there afterwards.
TEST_F(GuiWindow, BackEndsStopWhileXInputRuns) {
    int unloaded = 0;
    for (int i = 0; i < 60; ++i) {
        ImGui_ImplWin32_NewFrame();
        stopGuiBackends();
        if (!GetModuleHandleW(L"xinput1_4.dll")) ++unloaded;
        startGuiBackends(window, gui);
    }
    EXPECT_EQ(unloaded, 0) << "stops after which XInput was unloaded";
}

} // namespace
} // namespace tz
