#pragma once
// The Windows program's shell: the main window and its procedure, the tray icon with
// its menu and balloons, the global hotkey, the dark title bar, the GUI's own Direct3D
// 11 device and the message loop. GUI thread only. wWinMain (WinMain.cpp) puts the
// pieces together in start-up order; the Windows test programs drive them one by one.
#include "app/MainLoop.h"
#include "control/AppController.h"

#include <windows.h>
#include <d3d11.h>
#include <dxgi.h>
#include <shellapi.h>
#include <wrl/client.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tz::win {

inline constexpr const wchar_t* kWindowClassName = L"VazezIzidarWindow";
inline constexpr DWORD kWindowStyle = WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;

inline constexpr UINT kTrayCallbackMessage = WM_APP + 1;
inline constexpr UINT kTrayIconId = 1;
inline constexpr int kHotkeyId = 1;
// The window timer that keeps the turns going while Windows runs a loop of its own.
inline constexpr UINT_PTR kTurnTimerId = 1;
inline constexpr UINT kTurnTimerMs = 250;

enum TrayCommand : UINT {
    CmdOpen = 100,
    CmdPause = 101,
    CmdCopyLink = 102,
    CmdStop = 103,
    CmdExit = 104,
    CmdOpenInBrowser = 105,
};

// What the window procedure and the main loop share. The controller pointer is null
// until start-up has built the controller and again from the first step of shutdown;
// without it only the controller-free messages are handled.
struct ShellState {
    AppController* controller = nullptr;
    UINT taskbarCreatedMessage = 0;
    uint16_t pendingWidth = 0; // both zero: no resize pending
    uint16_t pendingHeight = 0;
    float pendingScale = 0.0f; // 0: no new DPI scale pending
    bool hideBalloonShown = false;
    bool guiReady = false; // the GUI library's Win32 back end takes messages
    // The message loop's turn for kTurnTimerId's WM_TIMER; empty outside the loop.
    std::function<void()> timerTurn;
};
ShellState& shell();

// The notification-area icon (one per process).
struct TrayIcon {
    NOTIFYICONDATAW data{};
    bool added = false;
    bool setUp = false; // addTrayIcon ran at least once
    // The last balloon handed to the shell, and how many were.
    std::wstring lastBalloonTitle;
    std::wstring lastBalloonText;
    int balloonsShown = 0;
};
TrayIcon& trayIcon();

bool addTrayIcon(HWND window, HICON icon, const std::wstring& tip);
void removeTrayIcon();
void setTrayTip(const std::wstring& tip);
void showTrayBalloon(const std::wstring& title, const std::wstring& text);

// The tray menu's entries for the broadcast's state; id 0 is a separator.
struct TrayMenuItem {
    UINT id = 0;
    std::wstring text;
};
std::vector<TrayMenuItem> trayMenuItems(AppController& controller);
void showTrayMenu(HWND window, AppController& controller, POINT anchor);

// Shows the window (restored when minimized) and brings it to the foreground.
void showMainWindow(HWND window);

// Parses the settings' hotkey (Ctrl+Shift+F9 when it is invalid), stores its label in
// the controller and registers it on the window with MOD_NOREPEAT.
void registerHotkey(HWND window, AppController& controller);

// Dark title bar in the window background's colour.
void applyTitleBar(HWND window);

// Set by the GUI library's Win32 back end once it is initialised.
using GuiMessageHandler = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);
void setGuiMessageHandler(GuiMessageHandler handler);

LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// The window class with the program's icon (resource 1) and the arrow cursor.
bool registerWindowClass(HINSTANCE instance);
void unregisterWindowClass(HINSTANCE instance);
// The fixed-size main window "Tavik Zeraro" for a client area of kWindowWidth x
// kWindowHeight times `scale`.
HWND createMainWindow(HINSTANCE instance, float scale);

// The GUI's own Direct3D 11 device, swap chain and render-target view.
struct GuiDevice {
    Microsoft::WRL::ComPtr<ID3D11Device> device;
    Microsoft::WRL::ComPtr<ID3D11DeviceContext> context;
    Microsoft::WRL::ComPtr<IDXGISwapChain> swapChain;
    Microsoft::WRL::ComPtr<ID3D11RenderTargetView> target;
    HWND window = nullptr; // the one create made the swap chain for

    bool create(HWND window);
    void resize(UINT width, UINT height);
    // The shell's pending resize (WM_SIZE), when there is one.
    void applyPendingResize();
    // Binds the render target and clears it to the window background.
    void clear();
    // Waits for the vertical blank; what Present answered.
    HRESULT present();
    void release();
};

// The tray as the main loop's turn sees it.
class WinTray final : public ITray {
public:
    void setTip(const std::string& text) override;
    void showBalloon(const std::string& title, const std::string& text) override;
};

// The scale change and one drawn frame, provided by the program (the GUI library's
// back ends and the panels, ui::drawFrame on a GuiFrameTarget); the loop calls them in
// its order.
struct FrameHooks {
    std::function<void(float scale)> applyScale;
    std::function<void()> drawFrame;
};

// True when the window is minimized or not visible.
bool windowHidden(HWND window);

// The message loop until WM_QUIT: waits, dispatches, runs the turn, draws. While a
// title-bar drag, a resize or a menu (TrackPopupMenu) holds Windows' own loop, the turns
// go on from a 250 ms window timer, whose WM_TIMER those loops still dispatch; never
// two at once.
void runMessageLoop(HWND window, MainLoop& loop, const FrameHooks& hooks);

} // namespace tz::win
