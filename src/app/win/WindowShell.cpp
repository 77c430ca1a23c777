/*
 * Runs the main window on the GUI thread and ties its messages, tray icon, hotkey and Direct3D 11
 * swap chain to one loop. windowProc offers a message to the GUI handler first, then to the
 * controller's part, then to the controller-free part, and last to the default procedure. Size and
 * DPI messages only leave values in the shared ShellState; the loop applies the scale before a
 * frame and GuiDevice takes the size when asked, so neither happens inside a message. The loop
 * waits, empties the queue, runs one turn and draws unless the window is hidden.
 */
#include "app/win/WindowShell.h"

#include "base/Log.h"
#include "base/win/Utf16.h"
#include "settings/Hotkey.h"
#include "ui/WindowBackground.h"

#include <dwmapi.h>
#include <windowsx.h>

#include <fmt/format.h>

#include <algorithm>
#include <cwchar>

// Older SDK headers lack the Windows 11 title-bar attributes.
#ifndef DWMWA_USE_IMMERSIVE_DARK_MODE
#define DWMWA_USE_IMMERSIVE_DARK_MODE 20
#endif
#ifndef DWMWA_CAPTION_COLOR
#define DWMWA_CAPTION_COLOR 35
#endif

namespace tz::win {

namespace {

// Null before the GUI back ends start and after they stop; windowProc tests it, so messages at
// those times skip the GUI.
GuiMessageHandler guiHandler = nullptr;

// Copies `text` into a fixed field, cut to what fits with the terminator.
template <size_t N>
void copyField(wchar_t (&field)[N], const std::wstring& text) {
    // One place is kept for the terminator: a field of 64 takes at most 63 characters of a longer
    // text.
    const size_t n = std::min(text.size(), N - 1);
    std::wmemcpy(field, text.data(), n);
    field[n] = L'\0';
}

std::wstring productText(const char* format) { return utf8ToWide(fmt::format(fmt::runtime(format), kProductName)); }

// Needed after each successful NIM_ADD, because a newly added icon starts with the old behaviour.
// Version 4 puts the event in the low word of lParam and the anchor point in wParam, which
// controllerMessage relies on. The copy keeps uVersion out of the stored data, where it shares its
// storage with uTimeout.
void setVersion4() {
    NOTIFYICONDATAW version = trayIcon().data;
    version.uVersion = NOTIFYICON_VERSION_4;
    Shell_NotifyIconW(NIM_SETVERSION, &version);
}

// Close while transmitting: the window goes, the transmission stays in the tray.
void hideWhileTransmitting(HWND window) {
    ShowWindow(window, SW_HIDE);
    // The hint comes once per process. The flag is set before the balloon is tried, so a missing
    // icon uses it up too.
    if (shell().hideBalloonShown) return;
    shell().hideBalloonShown = true;
    showTrayBalloon(productText("O {} continua transmitindo"),
                    utf8ToWide("Clique no ícone para abrir. Para encerrar, use Parar transmissão ou Sair no menu do ícone."));
}

// The state is read again here, since it may have changed while the menu was open. An unknown id
// returns false and goes on to the default procedure.
bool runTrayCommand(HWND window, AppController& controller, UINT id) {
    const bool active = controller.broadcast().state() != BroadcastState::Idle;
    switch (id) {
    case CmdOpen:
        showMainWindow(window);
        return true;
    case CmdPause:
        if (active) controller.togglePause();
        return true;
    case CmdOpenInBrowser:
        controller.openRoomInBrowser();
        return true;
    case CmdCopyLink:
        if (controller.broadcast().room()) controller.copyRoomLink();
        return true;
    case CmdStop:
        controller.broadcast().stop();
        return true;
    case CmdExit:
        // Goes round WM_CLOSE, which would only hide the window during a transmission. WM_DESTROY
        // then posts the quit message that ends the loop.
        DestroyWindow(window);
        return true;
    }
    return false;
}

// The messages that need the controller; false when the message is not one of them
// (or goes on to the default procedure).
bool controllerMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, AppController& controller,
                       LRESULT& result) {
    result = 0;
    switch (message) {
    // Only noted, not consumed: the default procedure still has to set the keyboard focus.
    case WM_ACTIVATE:
        if (LOWORD(wParam) != WA_INACTIVE) controller.markActivation();
        return false;
    case WM_CLOSE:
        // When idle, the default procedure destroys the window, and the program ends through
        // WM_DESTROY.
        if (controller.broadcast().state() == BroadcastState::Idle) return false;
        hideWhileTransmitting(window);
        return true;
    case WM_ENDSESSION:
        // Zero means that the session goes on after all. Otherwise the stop has to happen now, as
        // Windows may end the process once this message returns.
        if (wParam == 0) return false;
        controller.broadcast().stop();
        return true;
    case WM_COMMAND:
        return runTrayCommand(window, controller, LOWORD(wParam));
    case WM_HOTKEY:
        if (wParam == WPARAM(kHotkeyId) && controller.broadcast().state() != BroadcastState::Idle)
            controller.togglePause();
        return true;
    case kTrayCallbackMessage:
        // Version 4 layout: the event is in the low word of lParam, the icon id in the high word.
        // NIN_SELECT is the mouse and NIN_KEYSELECT the keyboard choosing the icon.
        switch (LOWORD(lParam)) {
        case WM_CONTEXTMENU:
            showTrayMenu(window, controller, POINT{GET_X_LPARAM(wParam), GET_Y_LPARAM(wParam)});
            break;
        case NIN_SELECT:
        case NIN_KEYSELECT:
            showMainWindow(window);
            break;
        }
        return true;
    }
    return false;
}

bool controllerFreeMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_DESTROY:
        PostQuitMessage(0);
        return true;
    case WM_SIZE:
        // A minimized window reports 0 x 0, which is no usable buffer size, so the size from
        // before stays in force.
        if (wParam == SIZE_MINIMIZED) return false;
        shell().pendingWidth = LOWORD(lParam);
        shell().pendingHeight = HIWORD(lParam);
        return true;
    // Windows uses the low four bits of wParam itself, hence the mask before comparing.
    case WM_SYSCOMMAND:
        // Alt alone never opens the system menu nor takes the focus from the GUI.
        return (wParam & 0xFFF0) == SC_KEYMENU;
    case WM_DPICHANGED: {
        // 96 DPI is scale 1, so 144 gives 1.5. The new scale waits for the loop, while the window
        // takes the rectangle suggested by Windows at once.
        shell().pendingScale = float(HIWORD(wParam)) / 96.0f;
        const RECT* r = reinterpret_cast<const RECT*>(lParam);
        SetWindowPos(window, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
        return true;
    }
    }
    return false;
}

} // namespace

ShellState& shell() {
    static ShellState state;
    return state;
}

TrayIcon& trayIcon() {
    static TrayIcon icon;
    return icon;
}

bool addTrayIcon(HWND window, HICON icon, const std::wstring& tip) {
    // The shell knows an icon by window and id and refuses a second one with the same pair, so a
    // previous one goes first.
    removeTrayIcon();
    TrayIcon& t = trayIcon();
    t.data = NOTIFYICONDATAW{};
    t.data.cbSize = sizeof(NOTIFYICONDATAW);
    t.data.hWnd = window;
    t.data.uID = kTrayIconId;
    t.data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
    t.data.uCallbackMessage = kTrayCallbackMessage;
    t.data.hIcon = icon;
    copyField(t.data.szTip, tip);
    // Set even when the add below fails: windowProc can then try again when the taskbar announces
    // itself.
    t.setUp = true;
    t.added = Shell_NotifyIconW(NIM_ADD, &t.data) != FALSE;
    if (t.added) setVersion4();
    return t.added;
}

void removeTrayIcon() {
    TrayIcon& t = trayIcon();
    if (!t.added) return;
    NOTIFYICONDATAW del{};
    del.cbSize = sizeof del;
    del.hWnd = t.data.hWnd;
    del.uID = kTrayIconId;
    Shell_NotifyIconW(NIM_DELETE, &del);
    t.added = false;
}

void setTrayTip(const std::wstring& tip) {
    TrayIcon& t = trayIcon();
    // Cut before comparing. Otherwise a tip longer than the field would differ from its stored
    // form every time and call the shell on each update. The stored tip also changes while no icon
    // is shown, so a later re-add carries the current text.
    const std::wstring stored = tip.substr(0, std::size(t.data.szTip) - 1);
    if (stored == t.data.szTip) return;
    copyField(t.data.szTip, stored);
    if (!t.added) return;
    NOTIFYICONDATAW modify = t.data;
    modify.uFlags = NIF_TIP | NIF_SHOWTIP;
    Shell_NotifyIconW(NIM_MODIFY, &modify);
}

void showTrayBalloon(const std::wstring& title, const std::wstring& text) {
    TrayIcon& t = trayIcon();
    if (!t.added) return;
    // Works on a copy, so the balloon's flag and texts stay out of the data used to add the icon
    // again.
    NOTIFYICONDATAW info = t.data;
    info.uFlags = NIF_INFO;
    info.dwInfoFlags = NIIF_INFO | NIIF_RESPECT_QUIET_TIME;
    copyField(info.szInfoTitle, title);
    copyField(info.szInfo, text);
    // Recorded only when the shell accepted the call, with the texts as cut to their fields.
    if (Shell_NotifyIconW(NIM_MODIFY, &info)) {
        t.lastBalloonTitle = info.szInfoTitle;
        t.lastBalloonText = info.szInfo;
        ++t.balloonsShown;
    }
}

// Built anew for each opening. Idle gives three entries: open, separator, exit. A transmission
// with a room gives seven: pause, browser, copy and stop come in between.
std::vector<TrayMenuItem> trayMenuItems(AppController& controller) {
    std::vector<TrayMenuItem> items;
    items.push_back({CmdOpen, productText("Abrir o {}")});
    IBroadcast& broadcast = controller.broadcast();
    if (broadcast.state() != BroadcastState::Idle) {
        std::wstring pause = broadcast.paused() ? L"Retomar" : L"Pausar";
        // The tab makes the menu set the shortcut in its own column.
        if (controller.hotkeyRegistered) pause += L"\t" + utf8ToWide(controller.hotkeyLabel);
        items.push_back({CmdPause, pause});
        if (broadcast.room()) {
            items.push_back({CmdOpenInBrowser, L"Abrir sala no navegador"});
            items.push_back({CmdCopyLink, L"Copiar link"});
        }
        items.push_back({CmdStop, utf8ToWide("Parar transmissão")});
    }
    items.push_back({0, L""});
    items.push_back({CmdExit, L"Sair"});
    return items;
}

void showTrayMenu(HWND window, AppController& controller, POINT anchor) {
    HMENU menu = CreatePopupMenu();
    if (!menu) return;
    for (const TrayMenuItem& item : trayMenuItems(controller)) {
        if (item.id == 0) AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
        else AppendMenuW(menu, MF_STRING, item.id, item.text.c_str());
    }
    SetMenuDefaultItem(menu, CmdOpen, FALSE);
    // The owner must be in the foreground, or a click outside would not close the menu.
    SetForegroundWindow(window);
    // Blocks in a loop of its own until the menu closes. The choice is not returned but arrives as
    // WM_COMMAND and ends in runTrayCommand.
    TrackPopupMenuEx(menu, TPM_BOTTOMALIGN | TPM_RIGHTBUTTON, anchor.x, anchor.y, window, nullptr);
    // Without it the menu would not close when the user clicks elsewhere.
    PostMessageW(window, WM_NULL, 0, 0);
    DestroyMenu(menu);
}

void showMainWindow(HWND window) {
    // SW_SHOW alone would leave a minimized window minimized.
    ShowWindow(window, IsIconic(window) ? SW_RESTORE : SW_SHOW);
    SetForegroundWindow(window);
}

void registerHotkey(HWND window, AppController& controller) {
    // The callback answers 0 for success or the Win32 error code. The window handle is captured by
    // value, so the callback does not depend on this call's parameters staying alive.
    controller.registerHotkey([window](const Hotkey& key) -> uint32_t {
        if (RegisterHotKey(window, kHotkeyId, UINT(key.modifiers) | MOD_NOREPEAT, UINT(key.vk))) return 0;
        return GetLastError();
    });
}

void applyTitleBar(HWND window) {
    const BOOL dark = TRUE;
    // The results are not checked: a system that does not know an attribute rejects it and keeps
    // its usual title bar.
    DwmSetWindowAttribute(window, DWMWA_USE_IMMERSIVE_DARK_MODE, &dark, sizeof dark);
    using namespace ui;
    const COLORREF caption = RGB(redOf(kWindowBackground), greenOf(kWindowBackground), blueOf(kWindowBackground));
    DwmSetWindowAttribute(window, DWMWA_CAPTION_COLOR, &caption, sizeof caption);
}

void setGuiMessageHandler(GuiMessageHandler handler) { guiHandler = handler; }

LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // A nonzero answer means that the GUI library consumed the message, and nothing below sees it.
    if (guiHandler && guiHandler(window, message, wParam, lParam)) return 1;

    ShellState& s = shell();
    // The id is assigned at run time, so it cannot be a case label. The test for zero matters
    // because WM_NULL is 0 and showTrayMenu posts it: an unregistered id would match it.
    if (s.taskbarCreatedMessage != 0 && message == s.taskbarCreatedMessage) {
        // Explorer restarted: the icon has to be added again.
        TrayIcon& t = trayIcon();
        if (t.setUp) {
            NOTIFYICONDATAW again = t.data;
            again.uFlags &= ~UINT(NIF_INFO);
            t.added = Shell_NotifyIconW(NIM_ADD, &again) != FALSE;
            if (t.added) setVersion4();
        }
        return 0;
    }
    // Handled before the controller's messages, and consumed even when no turn is set.
    if (message == WM_TIMER && wParam == kTurnTimerId) {
        if (s.timerTurn) s.timerTurn();
        return 0;
    }
    if (s.controller) {
        LRESULT result = 0;
        if (controllerMessage(window, message, wParam, lParam, *s.controller, result)) return result;
    }
    if (controllerFreeMessage(window, message, wParam, lParam)) return 0;
    return DefWindowProcW(window, message, wParam, lParam);
}

bool registerWindowClass(HINSTANCE instance) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = windowProc;
    wc.hInstance = instance;
    wc.hIcon = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(1), IMAGE_ICON, GetSystemMetrics(SM_CXICON),
                                             GetSystemMetrics(SM_CYICON), LR_SHARED));
    wc.hIconSm = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(1), IMAGE_ICON,
                                               GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), LR_SHARED));
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.lpszClassName = kWindowClassName;
    return RegisterClassExW(&wc) != 0;
}

void unregisterWindowClass(HINSTANCE instance) { UnregisterClassW(kWindowClassName, instance); }

HWND createMainWindow(HINSTANCE instance, float scale) {
    // The scaled size is the client area; AdjustWindowRect grows it by the frame and can make left
    // and top negative, hence the differences below. Without WS_VISIBLE in the style the window
    // stays hidden until ShowWindow.
    RECT rect{0, 0, int(float(kWindowWidth) * scale), int(float(kWindowHeight) * scale)};
    AdjustWindowRect(&rect, kWindowStyle, FALSE);
    return CreateWindowExW(0, kWindowClassName, utf8ToWide(kProductName).c_str(), kWindowStyle, CW_USEDEFAULT, CW_USEDEFAULT,
                           rect.right - rect.left, rect.bottom - rect.top, nullptr, nullptr, instance, nullptr);
}

// Leaves either a complete set of objects or, through release, none of them.
bool GuiDevice::create(HWND window) {
    this->window = window;
    DXGI_SWAP_CHAIN_DESC desc{};
    desc.BufferDesc.Format = DXGI_FORMAT_R8G8B8A8_UNORM; // size 0 x 0: the window's
    desc.SampleDesc.Count = 1;
    desc.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
    // The flip model demands at least two buffers and no multisampling.
    desc.BufferCount = 2;
    desc.OutputWindow = window;
    desc.Windowed = TRUE;
    desc.SwapEffect = DXGI_SWAP_EFFECT_FLIP_DISCARD;
    static const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0};
    if (FAILED(D3D11CreateDeviceAndSwapChain(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr,
                                             D3D11_CREATE_DEVICE_BGRA_SUPPORT, levels, UINT(std::size(levels)),
                                             D3D11_SDK_VERSION, &desc, &swapChain, &device, nullptr, &context))) {
        release();
        return false;
    }
    Microsoft::WRL::ComPtr<IDXGIFactory> factory;
    // Stops DXGI from switching to full screen on Alt+Enter. Not vital, so a failure is passed
    // over.
    if (SUCCEEDED(swapChain->GetParent(__uuidof(IDXGIFactory), &factory)))
        factory->MakeWindowAssociation(window, DXGI_MWA_NO_ALT_ENTER);
    Microsoft::WRL::ComPtr<ID3D11Texture2D> back;
    if (FAILED(swapChain->GetBuffer(0, __uuidof(ID3D11Texture2D), &back)) ||
        FAILED(device->CreateRenderTargetView(back.Get(), nullptr, &target))) {
        release();
        return false;
    }
    return true;
}

void GuiDevice::resize(UINT width, UINT height) {
    if (!swapChain) return; // a lost device waiting for its replacement
    // ResizeBuffers fails while a view still holds a back buffer, so the view goes first and is
    // made anew afterwards. The 0 and DXGI_FORMAT_UNKNOWN keep the buffer count and format.
    target.Reset();
    swapChain->ResizeBuffers(0, width, height, DXGI_FORMAT_UNKNOWN, 0);
    Microsoft::WRL::ComPtr<ID3D11Texture2D> back;
    if (SUCCEEDED(swapChain->GetBuffer(0, __uuidof(ID3D11Texture2D), &back)))
        device->CreateRenderTargetView(back.Get(), nullptr, &target);
}

// Several WM_SIZE messages between two frames cost one resize, with the last size. The request is
// also dropped when there is no swap chain, since a replacement takes the window's size when it is
// created.
void GuiDevice::applyPendingResize() {
    ShellState& s = shell();
    if (s.pendingWidth == 0 || s.pendingHeight == 0) return;
    resize(s.pendingWidth, s.pendingHeight);
    s.pendingWidth = s.pendingHeight = 0;
}

void GuiDevice::clear() {
    // Bound again for each frame, because Present in the flip model unbinds the back buffer.
    ID3D11RenderTargetView* view = target.Get();
    context->OMSetRenderTargets(1, &view, nullptr);
    context->ClearRenderTargetView(view, ui::kClearColour.data());
}

HRESULT GuiDevice::present() { return swapChain->Present(1, 0); }

// Dependent objects go before the device. Resetting an empty pointer does nothing, so this also
// serves a half-finished create and repeated calls; `window` is kept.
void GuiDevice::release() {
    target.Reset();
    swapChain.Reset();
    context.Reset();
    device.Reset();
}

void WinTray::setTip(const std::string& text) { setTrayTip(utf8ToWide(text)); }

void WinTray::showBalloon(const std::string& title, const std::string& text) {
    showTrayBalloon(utf8ToWide(title), utf8ToWide(text));
}

bool windowHidden(HWND window) { return IsIconic(window) || !IsWindowVisible(window); }

void runMessageLoop(HWND window, MainLoop& loop, const FrameHooks& hooks) {
#if defined(QS_TOUCH) && defined(QS_POINTER)
    constexpr DWORD kWakeMask = QS_ALLINPUT | QS_TOUCH | QS_POINTER;
#else
    constexpr DWORD kWakeMask = QS_ALLINPUT;
#endif
    // Any message sets this back to 3 and each drawn frame lowers it, so turnWaitMs can tell
    // recent activity from a quiet window.
    int fastTurns = 3;
    bool inTurn = false;
    uint64_t lastTurn = 0;
    auto turn = [&] {
        if (inTurn) return; // a turn that dispatched messages itself
        inTurn = true;
        lastTurn = GetTickCount64();
        loop.turn(windowHidden(window));
        inTurn = false;
    };
    // Only when the loop below is held: its own turns come at least every 250 ms.
    shell().timerTurn = [&] {
        // The 10 ms allow for a timer that fires slightly early: from 240 ms after the last turn
        // began the tick runs one, while at 100 ms it does nothing.
        if (GetTickCount64() - lastTurn >= kTurnTimerMs - 10) turn();
    };
    SetTimer(window, kTurnTimerId, kTurnTimerMs, nullptr);
    // The stored function refers to locals of this call, so it must be emptied on leaving.
    // Declared after them, this guard is destroyed first.
    struct TimerOff {
        HWND window;
        ~TimerOff() {
            KillTimer(window, kTurnTimerId);
            shell().timerTurn = nullptr;
        }
    } timerOff{window};
    while (true) {
        const bool idle = !shell().controller || shell().controller->broadcast().state() == BroadcastState::Idle;
        const int64_t wait = turnWaitMs(GetTickCount64(), windowHidden(window), idle, fastTurns);
        // MWMO_INPUTAVAILABLE also wakes for input that is already queued but was seen earlier;
        // without it the wait could sleep on top of it.
        MsgWaitForMultipleObjectsEx(0, nullptr, wait < 0 ? INFINITE : DWORD(wait), kWakeMask, MWMO_INPUTAVAILABLE);

        bool quit = false;
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            fastTurns = 3;
            if (msg.message == WM_QUIT) {
                quit = true;
                continue; // the rest of the queue is still dispatched
            }
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        // Leaves before another turn or frame, as the window is already destroyed by then.
        if (quit) return;

        turn();
        const bool hidden = windowHidden(window);
        // A hidden window still gets its turns but no frames; a pending scale waits until it is
        // visible.
        if (hidden) {
            fastTurns = 0;
            continue;
        }
        // Applied between frames, so one frame is never drawn with two scales.
        if (shell().pendingScale != 0.0f) {
            if (hooks.applyScale) hooks.applyScale(shell().pendingScale);
            shell().pendingScale = 0.0f;
        }
        if (hooks.drawFrame) hooks.drawFrame();
        if (fastTurns > 0) --fastTurns;
    }
}

} // namespace tz::win
