// The Windows shell with a scripted controller state: the main window, the window
// procedure's rules, the tray icon and its menu, the hotkey, the GUI device and the
// message loop.
#include "app/win/WindowShell.h"

#include "BackBuffer.h"
#include "LogCapture.h"
#include "WineTest.h"
#include "control/ScriptedApp.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace tz {
namespace {

using test::ScriptedBroadcast;
using test::ScriptedPlatform;
using namespace win;

// GetModuleHandleW(nullptr) yields the handle of the running executable, the one under which the
// tests' window classes are registered and taken away again.
HINSTANCE instance() { return GetModuleHandleW(nullptr); }

// A controller on a scripted broadcast and platform, published to the window
// procedure, and the main window with its tray icon.
class Shell : public ::testing::Test {
protected:
    // A failed ASSERT here skips the test body, but GoogleTest still runs TearDown, which
    // therefore has to cope with a window that was not made.
    void SetUp() override {
        wintest::removeProgramFolders();
        auto b = std::make_unique<ScriptedBroadcast>();
        auto p = std::make_unique<ScriptedPlatform>();
        // Taken before the moves below: the controller's dependencies own both objects from then
        // on, and these plain pointers let a test steer them for as long as the controller lives.
        broadcast = b.get();
        platform = p.get();
        AppControllerDeps deps;
        deps.broadcast = std::move(b);
        deps.platform = std::move(p);
        // Reads the fixture's member at the moment of the call instead of a copy made here.
        deps.load = [this] { return saved; };
        deps.save = [](const Settings&) { return true; };
        // An empty start keeps the update check from running during the tests.
        deps.startUpdateCheck = [](UpdateCheck&, const std::string&) {};
        controller = std::make_unique<AppController>(std::move(deps));
        controller->init(0, {});

        ASSERT_TRUE(registerWindowClass(instance()));
        window = createMainWindow(instance(), 1.0f);
        ASSERT_NE(window, nullptr) << "error " << GetLastError();
        ShowWindow(window, SW_SHOW);
        // The shell state is global and outlives a test. It is reset after the window is shown, so
        // a size left pending by the WM_SIZE of showing it does not leak into the checks. The two
        // fields below must be set after this line, which would wipe them.
        shell() = ShellState{};
        shell().controller = controller.get();
        // Windows returns the same message number to every program that registers this string, so
        // the number is known at run time and cannot be a constant.
        shell().taskbarCreatedMessage = RegisterWindowMessageW(L"TaskbarCreated");
        addTrayIcon(window, nullptr, L"Tavik Zeraro");
    }
    // The controller is detached first, so that messages sent while the window goes away do not
    // reach it. The tray record is replaced by a fresh one, because its balloon count would carry
    // over into the next test. The class goes last, since Windows refuses to unregister a class
    // that still has a window.
    void TearDown() override {
        shell().controller = nullptr;
        removeTrayIcon();
        trayIcon() = TrayIcon{};
        // Some tests close the window themselves, and then the handle is no longer a window.
        if (IsWindow(window)) DestroyWindow(window);
        drainQuit();
        unregisterWindowClass(instance());
    }
    // Takes the WM_QUIT that WM_DESTROY posts; true when there was one.
    bool drainQuit() {
        MSG msg;
        bool quit = false;
        // PeekMessageW hands out WM_QUIT like other messages and does not end the loop on it,
        // unlike GetMessageW, so the queue is emptied past the quit. A quit left behind would end
        // the message loop of a later test at once.
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) quit = true;
            else DispatchMessageW(&msg);
        }
        return quit;
    }
    // Writes the scripted state directly, without a start through the controller. The room code is
    // the text that the link checks search for.
    void goLive(bool withRoom = true) {
        broadcast->stateValue = BroadcastState::Live;
        if (withRoom) {
            RoomInfo room;
            room.code = "ABC234";
            broadcast->roomValue = room;
        }
    }

    Settings saved;
    // Not owned: both point into objects that the controller holds.
    ScriptedBroadcast* broadcast = nullptr;
    ScriptedPlatform* platform = nullptr;
    std::unique_ptr<AppController> controller;
    HWND window = nullptr;
};

TEST_F(Shell, MainWindowHasItsClassTitleAndFixedClientSize) {
    wchar_t cls[64], title[64];
    GetClassNameW(window, cls, 64);
    GetWindowTextW(window, title, 64);
    EXPECT_STREQ(cls, L"VazezIzidarWindow");
    EXPECT_STREQ(title, L"Tavik Zeraro");
    EXPECT_NE(GetClassLongPtrW(window, GCLP_HICON), 0) << "the program's icon, resource 1";
    EXPECT_NE(GetClassLongPtrW(window, GCLP_HICONSM), 0);
    RECT client;
    // A client rectangle starts at 0,0, so right and bottom are the width and the height.
    GetClientRect(window, &client);
    EXPECT_EQ(client.right, 420);
    EXPECT_EQ(client.bottom, 706);
    const LONG style = GetWindowLongW(window, GWL_STYLE);
    EXPECT_TRUE(style & WS_CAPTION);
    EXPECT_TRUE(style & WS_SYSMENU);
    EXPECT_TRUE(style & WS_MINIMIZEBOX);
    // Without a maximize box and a sizing frame the user has no handle for changing the size.
    EXPECT_FALSE(style & WS_MAXIMIZEBOX);
    EXPECT_FALSE(style & WS_THICKFRAME);

    // The client size grows with the scale: 420 * 1.25 = 525, and 706 * 1.25 = 882.5, which has to
    // come out as 882.
    HWND scaled = createMainWindow(instance(), 1.25f);
    GetClientRect(scaled, &client);
    EXPECT_EQ(client.right, 525);
    EXPECT_EQ(client.bottom, 882);
    DestroyWindow(scaled);
    // Clears the queue of what destroying the second window posted; the fixture's own window is
    // still open.
    drainQuit();
}

TEST_F(Shell, CloseWhileTransmittingHidesAndShowsTheBalloonOnce) {
    ASSERT_TRUE(trayIcon().added) << "no notification area";
    goLive();
    // SendMessageW to a window of the same thread runs the window procedure before it returns, so
    // the results can be checked on the next line without pumping messages.
    SendMessageW(window, WM_CLOSE, 0, 0);
    EXPECT_TRUE(IsWindow(window));
    EXPECT_FALSE(IsWindowVisible(window));
    EXPECT_EQ(trayIcon().balloonsShown, 1);
    EXPECT_EQ(trayIcon().lastBalloonTitle, L"O Tavik Zeraro continua transmitindo");
    EXPECT_EQ(trayIcon().lastBalloonText,
              L"Clique no \u00EDcone para abrir. Para encerrar, use Parar transmiss\u00E3o ou Sair no menu do \u00EDcone.");

    // The menu's open command has to bring back a window that the close has hidden, not destroyed.
    SendMessageW(window, WM_COMMAND, CmdOpen, 0);
    EXPECT_TRUE(IsWindowVisible(window));
    SendMessageW(window, WM_CLOSE, 0, 0);
    EXPECT_FALSE(IsWindowVisible(window));
    EXPECT_EQ(trayIcon().balloonsShown, 1) << "once per run";
    // Neither of the two closes may have posted a quit, since the transmission goes on behind the
    // icon.
    EXPECT_FALSE(drainQuit());

    // Idle: the close ends the program.
    broadcast->stateValue = BroadcastState::Idle;
    // The window is still hidden from the second close, and closing it must work all the same.
    SendMessageW(window, WM_CLOSE, 0, 0);
    EXPECT_FALSE(IsWindow(window));
    EXPECT_TRUE(drainQuit());
}

// Four presses in a row: idle leaves the pause off, live turns it on, a foreign id changes
// nothing, and the next press turns it off again.
TEST_F(Shell, HotkeyTogglesPauseOnlyWhileTransmitting) {
    SendMessageW(window, WM_HOTKEY, kHotkeyId, 0);
    EXPECT_FALSE(broadcast->pausedValue);
    goLive();
    SendMessageW(window, WM_HOTKEY, kHotkeyId, 0);
    EXPECT_TRUE(broadcast->pausedValue);
    SendMessageW(window, WM_HOTKEY, 7, 0);
    EXPECT_TRUE(broadcast->pausedValue) << "another hotkey id";
    SendMessageW(window, WM_HOTKEY, kHotkeyId, 0);
    EXPECT_FALSE(broadcast->pausedValue);
}

TEST_F(Shell, TrayCommandsFollowTheBroadcast) {
    // Idle: pause and copy are ignored.
    SendMessageW(window, WM_COMMAND, CmdPause, 0);
    // Copying needs a room link, and while idle there is none, so nothing may reach the scripted
    // clipboard.
    SendMessageW(window, WM_COMMAND, CmdCopyLink, 0);
    EXPECT_FALSE(broadcast->pausedValue);
    EXPECT_TRUE(platform->written.empty());

    goLive();
    SendMessageW(window, WM_COMMAND, CmdPause, 0);
    EXPECT_TRUE(broadcast->pausedValue);
    SendMessageW(window, WM_COMMAND, CmdCopyLink, 0);
    // A count of exactly one also shows that the copy tried while idle did not arrive late.
    ASSERT_EQ(platform->written.size(), 1u);
    EXPECT_NE(platform->written[0].find("ABC234"), std::string::npos);
    SendMessageW(window, WM_COMMAND, CmdOpenInBrowser, 0);
    ASSERT_EQ(platform->opened.size(), 1u);
    // The address opened in the browser carries a self parameter after the room code; its value is
    // left open here.
    EXPECT_NE(platform->opened[0].find("ABC234&self="), std::string::npos);
    SendMessageW(window, WM_COMMAND, CmdStop, 0);
    EXPECT_EQ(broadcast->stateValue, BroadcastState::Idle);

    // Windows ending the session stops a transmission.
    goLive();
    // A wParam of TRUE means that the session really ends; with FALSE Windows reports that the
    // shutdown was called off.
    EXPECT_EQ(SendMessageW(window, WM_ENDSESSION, TRUE, 0), 0);
    EXPECT_EQ(broadcast->stateValue, BroadcastState::Idle);

    // Leaving from the menu destroys the window outright, without the hiding that a close during a
    // transmission gets.
    SendMessageW(window, WM_COMMAND, CmdExit, 0);
    EXPECT_FALSE(IsWindow(window));
    EXPECT_TRUE(drainQuit());
}

TEST_F(Shell, TrayMenuItemsByState) {
    // Reduces the menu to pairs of id and text, so that one comparison covers the items, their
    // order and their wording. A separator appears as id 0 with an empty text.
    auto ids = [&] {
        std::vector<std::pair<UINT, std::wstring>> out;
        for (const auto& item : trayMenuItems(*controller)) out.emplace_back(item.id, item.text);
        return out;
    };
    using Items = std::vector<std::pair<UINT, std::wstring>>;
    EXPECT_EQ(ids(), (Items{{CmdOpen, L"Abrir o Tavik Zeraro"}, {0, L""}, {CmdExit, L"Sair"}}));

    // The label is shown when the hotkey is registered; the last case below keeps the label,
    // clears this flag and expects the text without it.
    controller->hotkeyRegistered = true;
    controller->hotkeyLabel = "Ctrl+Shift+F9";
    goLive();
    // The tab in a menu text makes Windows set what follows it in a column of its own, where
    // shortcuts are shown.
    EXPECT_EQ(ids(), (Items{{CmdOpen, L"Abrir o Tavik Zeraro"},
                            {CmdPause, L"Pausar\tCtrl+Shift+F9"},
                            {CmdOpenInBrowser, L"Abrir sala no navegador"},
                            {CmdCopyLink, L"Copiar link"},
                            {CmdStop, L"Parar transmiss\u00E3o"},
                            {0, L""},
                            {CmdExit, L"Sair"}}));

    // Paused, without a registered hotkey, before the room exists.
    broadcast->pausedValue = true;
    // Without a room there is no link, so the browser and copy items must vanish, while pause and
    // stop depend on the transmission alone.
    broadcast->roomValue.reset();
    controller->hotkeyRegistered = false;
    EXPECT_EQ(ids(), (Items{{CmdOpen, L"Abrir o Tavik Zeraro"},
                            {CmdPause, L"Retomar"},
                            {CmdStop, L"Parar transmiss\u00E3o"},
                            {0, L""},
                            {CmdExit, L"Sair"}}));
}

TEST_F(Shell, ExplorerRestartAddsTheIconAgainWithTheCurrentTip) {
    ASSERT_TRUE(trayIcon().added) << "no notification area";
    setTrayTip(L"Tavik Zeraro: ao vivo, 2 assistindo");
    // The shell forgot the icon, as a restarted Explorer does.
    NOTIFYICONDATAW gone{};
    // The shell finds an icon by its window and id, so this separate structure is enough to name
    // the one that the fixture added.
    gone.cbSize = sizeof gone;
    gone.hWnd = window;
    gone.uID = kTrayIconId;
    // Deleted past the tray record, whose added flag therefore still says true. The handler of the
    // next message has to add the icon in spite of that flag.
    ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &gone));
    EXPECT_EQ(SendMessageW(window, shell().taskbarCreatedMessage, 0, 0), 0);
    EXPECT_TRUE(trayIcon().added);
    EXPECT_STREQ(trayIcon().data.szTip, L"Tavik Zeraro: ao vivo, 2 assistindo");
    // NIM_DELETE succeeds when the shell knows the icon, which makes it a proof that the icon was
    // really added and not just marked so.
    EXPECT_TRUE(Shell_NotifyIconW(NIM_DELETE, &gone)) << "the icon is there again";
    // The delete above took the icon away again, so the record is brought in line before TearDown
    // removes the icon.
    trayIcon().added = false;
}

TEST_F(Shell, ControllerFreeMessages) {
    // Alt never opens the system menu.
    EXPECT_EQ(SendMessageW(window, WM_SYSCOMMAND, SC_KEYMENU, 0), 0);
    // Windows uses the low four bits of this wParam for itself, so the command has to be compared
    // without them: 0xF105 & 0xFFF0 = 0xF100, which is SC_KEYMENU.
    EXPECT_EQ(SendMessageW(window, WM_SYSCOMMAND, SC_KEYMENU | 0x5, 0), 0);

    // A new size waits for the next frame; a minimize is not a size.
    EXPECT_EQ(SendMessageW(window, WM_SIZE, SIZE_RESTORED, MAKELPARAM(500, 300)), 0);
    EXPECT_EQ(shell().pendingWidth, 500);
    EXPECT_EQ(shell().pendingHeight, 300);
    // Set back to zero, the value for no waiting size, so that the next check does not see the 500
    // from above.
    shell().pendingWidth = shell().pendingHeight = 0;
    SendMessageW(window, WM_SIZE, SIZE_MINIMIZED, 0);
    EXPECT_EQ(shell().pendingWidth, 0);

    // A DPI change: the new scale waits for the next frame, the window takes the
    // suggested rectangle.
    RECT suggested{100, 80, 100 + 640, 80 + 1100};
    // The wParam holds the new DPI for both axes, and 96 DPI is scale 1, so 144 / 96 gives the 1.5
    // expected below. The lParam points to the suggested rectangle, which must stay alive during
    // the call.
    EXPECT_EQ(SendMessageW(window, WM_DPICHANGED, MAKEWPARAM(144, 144), LPARAM(&suggested)), 0);
    EXPECT_FLOAT_EQ(shell().pendingScale, 1.5f);
    RECT now;
    // Window rectangles count the frame and use screen coordinates, as the suggested one does, so
    // the two compare directly.
    GetWindowRect(window, &now);
    EXPECT_EQ(now.left, 100);
    EXPECT_EQ(now.top, 80);
    EXPECT_EQ(now.right - now.left, 640);

    // The window becoming active marks the controller.
    controller->takeActivationMark();
    SendMessageW(window, WM_ACTIVATE, WA_ACTIVE, 0);
    EXPECT_TRUE(controller->activationMark());

    // Without a controller, controller messages go to the default procedure.
    shell().controller = nullptr;
    goLive();
    // The broadcast is live, so with a controller this press would pause it.
    SendMessageW(window, WM_HOTKEY, kHotkeyId, 0);
    EXPECT_FALSE(broadcast->pausedValue);
    // Sizes are kept in the shell state and not in the controller, so they are recorded even now.
    EXPECT_EQ(SendMessageW(window, WM_SIZE, SIZE_RESTORED, MAKELPARAM(420, 706)), 0);
    EXPECT_EQ(shell().pendingWidth, 420);
}

// The other program's side: holds Ctrl+Shift+F9 until it is ended.
int holdHotkey() {
    // Windows gives a key combination to one holder at a time. With no window the registration
    // belongs to this thread and ends with the process. Exit code 1 says that someone else already
    // had the key.
    if (!RegisterHotKey(nullptr, 1, MOD_CONTROL | MOD_SHIFT | MOD_NOREPEAT, VK_F9)) return 1;
    MSG msg;
    // GetMessageW returns 0 for WM_QUIT and -1 for an error; the comparison ends the loop on both.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    }
    return 0;
}

TEST_F(Shell, HotkeyRegistrationFallsBackAndReportsATakenKey) {
    saved.hotkey = "Ctrl+A+B"; // invalid: the default is registered
    controller->settings.hotkey = saved.hotkey;
    registerHotkey(window, *controller);
    EXPECT_EQ(controller->hotkeyLabel, "Ctrl+Shift+F9");
    EXPECT_TRUE(controller->hotkeyRegistered);
    // Given back so that the next registerHotkey call starts with the id and the key free.
    UnregisterHotKey(window, kHotkeyId);

    // Case, spaces and order in the setting do not matter: the label comes out in one fixed form,
    // Ctrl before Shift and the letter in upper case.
    controller->settings.hotkey = "shift + ctrl + p";
    registerHotkey(window, *controller);
    EXPECT_EQ(controller->hotkeyLabel, "Ctrl+Shift+P");
    EXPECT_TRUE(controller->hotkeyRegistered);
    UnregisterHotKey(window, kHotkeyId);

    // Another program holds Ctrl+Shift+F9.
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    // The path is quoted because it may contain spaces. CreateProcessW may write into the command
    // line, so it is passed as a string of our own that can be changed.
    std::wstring cmd = L"\"" + std::wstring(self) + L"\" --hold-hotkey";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessW(self, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    // Wait until it holds the key: then a registration of ours fails.
    const bool held = wintest::pumpUntil(
        [&] {
            // A registration that succeeds shows that the child does not have the key yet. It is
            // given back at once, because the child cannot take the combination while this process
            // holds it.
            if (RegisterHotKey(nullptr, 9, MOD_CONTROL | MOD_SHIFT | MOD_NOREPEAT, VK_F9)) {
                UnregisterHotKey(nullptr, 9);
                return false;
            }
            return true;
        },
        std::chrono::milliseconds(20000));
    // Capturing starts after the wait, so that the lines checked below come from the registration
    // that follows.
    test::LogCapture log;
    controller->settings.hotkey = "Ctrl+Shift+F9";
    registerHotkey(window, *controller);
    // The child is ended before the first ASSERT, which would leave the test on failure and let
    // the child keep the key.
    TerminateProcess(pi.hProcess, 0);
    // TerminateProcess returns before the process is gone; the wait, at most 5 s, lets the key
    // become free for what runs next.
    WaitForSingleObject(pi.hProcess, 5000);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    ASSERT_TRUE(held) << "the other program did not take the key";
    EXPECT_FALSE(controller->hotkeyRegistered);
    // The label still names the wanted key although it could not be registered.
    EXPECT_EQ(controller->hotkeyLabel, "Ctrl+Shift+F9");
    // The message is matched in two pieces around the error number, which is left open.
    EXPECT_TRUE(log.hasSubstring("Atalho Ctrl+Shift+F9 indisponível (erro ")) << testing::PrintToString(log.lines());
    EXPECT_TRUE(log.hasSubstring("); outro programa já o usa"));
}

TEST_F(Shell, GuiDeviceDrawsTheClearColourAndFollowsResizes) {
    GuiDevice gui;
    ASSERT_TRUE(gui.create(window)) << "no Direct3D 11 device";
    DXGI_SWAP_CHAIN_DESC desc{};
    gui.swapChain->GetDesc(&desc);
    EXPECT_EQ(desc.BufferDesc.Format, DXGI_FORMAT_R8G8B8A8_UNORM);
    EXPECT_EQ(desc.BufferDesc.Width, 420u);
    EXPECT_EQ(desc.BufferDesc.Height, 706u);
    // The flip model needs at least two buffers and does not allow multisampled ones, which ties
    // this count, the swap effect and the sample count together.
    EXPECT_EQ(desc.BufferCount, 2u);
    EXPECT_EQ(desc.SwapEffect, DXGI_SWAP_EFFECT_FLIP_DISCARD);
    EXPECT_EQ(desc.SampleDesc.Count, 1u);

    // The device's part of a frame (pending resize, clear, present), with the back
    // buffer read before it is presented.
    std::vector<uint8_t> pixel;
    // An empty picture leaves the pixel as it was. Before the first frame that is an empty vector,
    // so a failed read cannot pass for the expected colour.
    auto readPixel = [&](GuiDevice& g) {
        const wintest::Picture p = wintest::readBackBuffer(g);
        if (p.rgba.empty()) return;
        const uint8_t* centre = p.at(p.width / 2, p.height / 2);
        pixel.assign(centre, centre + 4);
    };
    auto drawOneFrame = [&] {
        // The resize has to come before the clear, since it replaces the back buffer that the
        // clear fills.
        gui.applyPendingResize();
        gui.clear();
        // After a present with flip-discard the contents of the back buffer are undefined, so the
        // read has to happen here.
        readPixel(gui);
        gui.present();
    };
    drawOneFrame();
    EXPECT_EQ(pixel, (std::vector<uint8_t>{18, 19, 23, 255}));

    // Stands for a WM_SIZE: the size is written where the window procedure would leave it, and the
    // window itself keeps its 420 by 706.
    shell().pendingWidth = 300;
    shell().pendingHeight = 200;
    drawOneFrame();
    // Applying the size also uses it up, so the next frame does not resize again.
    EXPECT_EQ(shell().pendingWidth, 0);
    gui.swapChain->GetDesc(&desc);
    EXPECT_EQ(desc.BufferDesc.Width, 300u);
    EXPECT_EQ(desc.BufferDesc.Height, 200u);
    EXPECT_EQ(desc.BufferCount, 2u);
    gui.release();
}

// A window that counts the messages posted to it.
int counted = 0;
// Counts a private message in a global, since a plain window procedure has no other link to the
// test.
LRESULT CALLBACK countingProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_APP + 7) {
        ++counted;
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

TEST_F(Shell, LoopDispatchesTheWholeQueueBeforeItEnds) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = countingProc;
    wc.hInstance = instance();
    wc.lpszClassName = L"TzCounting";
    RegisterClassW(&wc);
    // A message-only window is not shown and takes no part in broadcasts, but it receives posted
    // messages, which is all the count needs.
    HWND counter = CreateWindowW(L"TzCounting", L"", 0, 0, 0, 10, 10, HWND_MESSAGE, nullptr, instance(), nullptr);
    ASSERT_NE(counter, nullptr);

    GuiDevice gui;
    ASSERT_TRUE(gui.create(window));
    WinTray tray;
    MainLoop loop(*controller, tray);
    int frames = 0;
    FrameHooks hooks;
    hooks.drawFrame = [&] { ++frames; };
    counted = 0;
    PostMessageW(counter, WM_APP + 7, 0, 0);
    // The quit is requested between the counted messages, one before it and two after it. All
    // three must still be dispatched, so a loop that left at the first sight of the quit would
    // fall short.
    PostQuitMessage(0);
    PostMessageW(counter, WM_APP + 7, 0, 0);
    PostMessageW(counter, WM_APP + 7, 0, 0);
    runMessageLoop(window, loop, hooks);
    EXPECT_EQ(counted, 3);
    EXPECT_EQ(frames, 0) << "the turn that saw WM_QUIT draws nothing";
    EXPECT_EQ(broadcast->ticks, 0);

    // A turn with the window shown ticks the broadcast, updates the tip and draws.
    goLive();
    broadcast->viewers = 2;
    // The third frame asks for the end. The turn after it sees the quit and does not draw, so the
    // count stops at exactly 3, with at least one tick for each drawn frame.
    hooks.drawFrame = [&] {
        if (++frames == 3) PostQuitMessage(0);
    };
    // Reset before the second run, as the hook above counts from here.
    frames = 0;
    runMessageLoop(window, loop, hooks);
    EXPECT_EQ(frames, 3);
    EXPECT_GE(broadcast->ticks, 3);
    EXPECT_STREQ(trayIcon().data.szTip, L"Tavik Zeraro: ao vivo, 2 assistindo");
    DestroyWindow(counter);
    gui.release();
}

// Dragging the title bar puts Windows in a loop of its own (WM_SYSCOMMAND SC_MOVE) for as
// long as the drag lasts; the turns must go on meanwhile, or room set-up, statistics,
// rate control and new viewers wait. A keyboard move held for 3 s, a viewer joining 1 s
// into it.
struct MoveScript {
    HWND window = nullptr;
    ScriptedBroadcast* broadcast = nullptr;
    uint64_t started = 0;        // the first look inside the move loop
    uint64_t lastInMove = 0;
    // Readings of the tick counter at the first and the latest look; their difference is the
    // number of turns taken inside the move loop.
    int ticksAtStart = -1, ticksAtEnd = -1;
    std::wstring tipInMove;      // the tooltip seen inside the loop after the viewer came
    bool joined = false, ended = false, quit = false;
};
// Global because a timer callback gets no pointer to the caller's data; the test resets it before
// use.
MoveScript move;

// Runs when WM_TIMER is dispatched, which Windows' own move loop does too, so it can look around
// while the program's loop is blocked. It records the start, lets the viewer join after 1 s, reads
// the tooltip from 1.5 s on, ends the move after 3 s, and then quits the program's loop.
void CALLBACK moveTimer(HWND, UINT, UINT_PTR, DWORD) {
    GUITHREADINFO info{};
    info.cbSize = sizeof info;
    // Thread id 0 asks about the foreground thread, so the test window has to be in front for the
    // move to be noticed.
    const bool inMove = GetGUIThreadInfo(0, &info) && (info.flags & GUI_INMOVESIZE);
    const uint64_t now = GetTickCount64();
    if (inMove) {
        if (move.started == 0) {
            move.started = now;
            move.ticksAtStart = move.broadcast->ticks;
        }
        move.lastInMove = now;
        move.ticksAtEnd = move.broadcast->ticks;
        if (!move.joined && now - move.started >= 1000) {
            move.joined = true;
            move.broadcast->viewers = 1; // on the signaling thread, in the program
        }
        // The half second after the viewer joined leaves room for two turns of 250 ms to refresh
        // the tooltip.
        if (move.joined && now - move.started >= 1500) move.tipInMove = trayIcon().data.szTip;
        if (!move.ended && now - move.started >= 3000) {
            move.ended = true;
            PostMessageW(move.window, WM_KEYDOWN, VK_RETURN, 0); // ends a keyboard move
        }
    } else if ((move.started != 0 && !move.quit) || (move.started == 0 && now > move.lastInMove + 10000)) {
        move.quit = true; // after the move, or when none ever began
        PostQuitMessage(0);
    }
}

TEST_F(Shell, TurnsGoOnWhileATitleBarDragHoldsWindowsLoop) {
    GuiDevice gui;
    ASSERT_TRUE(gui.create(window));
    WinTray tray;
    MainLoop loop(*controller, tray);
    goLive();
    broadcast->viewers = 0;
    FrameHooks hooks;
    hooks.drawFrame = [] {};
    move = MoveScript{};
    move.window = window;
    move.broadcast = broadcast;
    // Filled in before any move, so the 10 s limit for a move that does not begin counts from
    // here.
    move.lastInMove = GetTickCount64();
    // Without a window Windows picks the timer's id itself, and KillTimer below needs that
    // returned value.
    const UINT_PTR timer = SetTimer(nullptr, 0, 50, moveTimer);
    ASSERT_NE(timer, 0u);
    // Posted, not sent: the move must begin inside runMessageLoop, while a send would hold the
    // test here until the move was over.
    PostMessageW(window, WM_SYSCOMMAND, SC_MOVE, 0);
    runMessageLoop(window, loop, hooks);
    KillTimer(nullptr, timer);

    ASSERT_NE(move.started, 0u) << "the move loop never began";
    const uint64_t held = move.lastInMove - move.started;
    // 3000 ms less two looks of 50 ms, since the last look inside the loop can come a little
    // before its end.
    EXPECT_GE(held, 2900u) << "the move loop ended early";
    const int turns = move.ticksAtEnd - move.ticksAtStart;
    std::printf("move loop held %llu ms: %d turns inside it\n", (unsigned long long)held, turns);
    // With 3000 ms held and a turn every 250 ms, 12 turns fit; two are allowed to be missing at
    // the edges, so at least 10 are required.
    EXPECT_GE(turns, int(held / kTurnTimerMs) - 2) << "a turn every 250 ms while Windows holds the loop";
    EXPECT_EQ(move.tipInMove, L"Tavik Zeraro: ao vivo, 1 assistindo") << "the viewer who joined meanwhile";
    gui.release();
}

} // namespace
} // namespace tz

int main(int argc, char** argv) {
    // Checked before GoogleTest sees the arguments: the child started by the hotkey test must hold
    // the key and run no tests.
    if (argc > 1 && std::string(argv[1]) == "--hold-hotkey") return tz::holdHotkey();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
