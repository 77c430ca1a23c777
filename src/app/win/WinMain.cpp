// The Windows program: start-up, the main loop and shutdown around the shell of
// WindowShell.cpp, the controller on the real Broadcast and the shared panels.
#include "app/MainLoop.h"
#include "app/win/GuiFrame.h"
#include "app/win/WindowShell.h"
#include "base/DataFolder.h"
#include "base/Log.h"
#include "base/Platform.h"
#include "base/win/Utf16.h"
#include "broadcast/Broadcast.h"
#include "control/AppController.h"
#include "control/CommandLine.h"
#include "peers/RtcLogging.h"
#include "ui/Frame.h"
#include "ui/Look.h"
#include "ui/MainWindow.h"

#include <rtc/global.hpp>

#include <imgui.h>
#include <imgui_impl_win32.h>

#include <objbase.h>

#include <chrono>
#include <future>
#include <stdexcept>

namespace {

using namespace tz;

// GetWindowsDirectoryW answers the length without the terminator, or the size it needs when the
// buffer is too small. Zero and anything that reaches the buffer's limit therefore both give an
// empty string instead of a cut path.
std::string windowsDirectory() {
    wchar_t dir[MAX_PATH];
    const UINT n = GetWindowsDirectoryW(dir, MAX_PATH);
    if (n == 0 || n >= MAX_PATH - 1) return {};
    return wideToUtf8(std::wstring_view(dir, n));
}

// Serves every stage of a failed start: `window` is null when the class or the window could not be
// made. The order matters, since the swap chain refers to the window and a class cannot be
// unregistered while a window of it exists.
void failStartup(HWND window, HINSTANCE instance, win::GuiDevice& gui) {
    MessageBoxW(window, L"Não foi possível inicializar o Direct3D 11.", utf8ToWide(kProductName).c_str(),
                MB_OK | MB_ICONERROR);
    gui.release();
    if (window) DestroyWindow(window);
    win::unregisterWindowClass(instance);
}

} // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int showCommand) {
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)))
        throw std::runtime_error("CoInitializeEx failed");

    // The migration runs before the log is set up, so its outcome is kept and reported only after
    // initLog.
    auto migration = std::make_unique<LegacyMigration>(migrateLegacyFolder(roamingFolder()));
    initLog();
    logFormat("{} {} iniciado", kProductName, kProductVersion);
    reportLegacyMigration(*migration);
    initRtcLogging();

    // Per-monitor v2 DPI awareness comes from the manifest, for the whole process (Dear
    // ImGui's EnableDpiAwareness sets only this thread in some versions).
    const float scale = ImGui_ImplWin32_GetDpiScaleForMonitor(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY));

    HWND window = nullptr;
    win::GuiDevice gui;
    // Short-circuit order: no window without the class, no device without the window. Whichever
    // step fails, `window` is either null or valid for failStartup.
    if (!win::registerWindowClass(instance) || !(window = win::createMainWindow(instance, scale)) ||
        !gui.create(window)) {
        failStartup(window, instance, gui);
        migration.reset();
        return 1;
    }
    win::applyTitleBar(window);
    // Keeps the program's own window out of screen captures. A refusal is only logged and start-up
    // goes on.
    if (!SetWindowDisplayAffinity(window, WDA_EXCLUDEFROMCAPTURE))
        logFormat("WDA_EXCLUDEFROMCAPTURE indisponível (erro {})", GetLastError());

    auto controllerDeps = AppControllerDeps{};
    controllerDeps.broadcast = std::make_unique<Broadcast>();
    auto controller = std::make_unique<AppController>(std::move(controllerDeps));
    auto options = std::make_unique<CommandLineOptions>(parseCommandLine(processArguments()));
    controller->init(reinterpret_cast<WindowHandle>(window), *options);
    win::registerHotkey(window, *controller);
    // Set only after init, so windowProc never hands a message to a controller that is still being
    // initialised; messages up to here take the controller-free path.
    win::shell().controller = controller.get();
    win::shell().taskbarCreatedMessage = RegisterWindowMessageW(L"TaskbarCreated");
    // LR_SHARED leaves the icon to the system, so nothing here destroys it.
    HICON smallIcon = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(1), IMAGE_ICON,
                                                    GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON),
                                                    LR_SHARED));
    win::addTrayIcon(window, smallIcon, utf8ToWide(kProductName));
    if (controller->pipelineReady && (options->autostart || !options->join.empty())) controller->autoStart(*options);
    ShowWindow(window, showCommand);
    UpdateWindow(window);

    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;
    ui::applyStyle();
    ui::loadFonts(ui::windowsFontFiles(windowsDirectory()));
    // An unscaled copy, taken before the first applyScale. Later DPI changes start from it again,
    // so going from 1.5 to 2.0 need not multiply up to 3.0.
    const ImGuiStyle baseStyle = ImGui::GetStyle();
    ui::applyScale(baseStyle, scale);
    win::startGuiBackends(window, gui);

    win::WinTray tray;
    MainLoop loop(*controller, tray);
    win::GuiFrameTarget frameTarget(gui);
    win::FrameHooks hooks;
    hooks.applyScale = [&](float s) { ui::applyScale(baseStyle, s); };
    hooks.drawFrame = [&] { ui::drawFrame(frameTarget, [&] { ui::drawMainWindow(*controller); }); };
    win::runMessageLoop(window, loop, hooks);

    win::shell().controller = nullptr;
    win::removeTrayIcon();
    controller->broadcast().stop();
    // The WebRTC library's global clean-up, waited for at most 3 s.
    rtc::Cleanup().wait_for(std::chrono::seconds(3));
    // Reverse of start-up: the back ends need both the ImGui context and the device, so they stop
    // before either goes.
    win::stopGuiBackends();
    ImGui::DestroyContext();
    gui.release();
    win::unregisterWindowClass(instance);
    logFormat("{} encerrado", kProductName);
    options.reset();
    controller.reset();
    migration.reset();
    return 0;
}
