// The Win32 source list against windows this program makes: which windows it keeps,
// their order and names, the monitor entries, the store-app rule and the process
// look-ups.
#include "base/win/Utf16.h"
#include "capture/CaptureSources.h"

#include "WineTest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <regex>

namespace tz {
namespace {

LRESULT CALLBACK plainProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) { return DefWindowProcW(hwnd, msg, wp, lp); }

// Runs again for every window made. A second registration of the same name fails and the first one
// stays in use, so the result is not looked at; a class that is really missing shows up as a null
// handle from CreateWindowExW.
void registerClass(const wchar_t* name) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = plainProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = name;
    RegisterClassW(&wc);
}

// A top-level window that goes away with the object.
class TestWindow {
public:
    TestWindow(const wchar_t* title, DWORD style = WS_OVERLAPPEDWINDOW | WS_VISIBLE, DWORD exStyle = 0,
               const wchar_t* cls = L"TzSourcesTest", HWND parent = nullptr) {
        registerClass(cls);
        hwnd_ = CreateWindowExW(exStyle, cls, title, style, 40, 40, 320, 200, parent, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
        // The condition is true from the start, so no particular state is waited for here.
        wintest::pumpUntil([] { return true; });
    }
    ~TestWindow() {
        // Must run on the thread that made the window. Objects die in reverse order of
        // declaration, so a child declared after its parent is destroyed before it.
        if (hwnd_) DestroyWindow(hwnd_);
    }
    // A copy would destroy the same window a second time.
    TestWindow(const TestWindow&) = delete;
    TestWindow& operator=(const TestWindow&) = delete;
    HWND hwnd() const { return hwnd_; }
    WindowHandle handle() const { return reinterpret_cast<WindowHandle>(hwnd_); }

private:
    HWND hwnd_ = nullptr;
};

// Position in the list, which also tells the stacking order, or nullopt when the window was left
// out. The kind is compared first because monitor entries carry handle 0, the same value as a
// TestWindow whose creation failed.
std::optional<size_t> indexOf(const std::vector<CaptureTarget>& list, const TestWindow& w) {
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i].kind == CaptureKind::Window && list[i].hwnd == w.handle()) return i;
    return std::nullopt;
}

// The call returns the length without the terminator, so the string is built from exactly n
// characters. For C:\t\sources.exe the result is "sources.exe", in UTF-8 like the names in the
// list.
std::string ownExeName() {
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    return wideToUtf8(std::filesystem::path(std::wstring(path, n)).filename().native());
}

// One ordinary window and one for each reason to be left out. Each of the others departs from the
// ordinary one in a single respect, so an entry that slips through points at the rule that failed.
TEST(Win32Sources, KeepsOrdinaryWindowsOnly) {
    TestWindow plain(L"Janela comum");
    // Same style and class as the ordinary window; only its handle, passed to listCaptureTargets
    // below, keeps it out.
    TestWindow excluded(L"Janela do programa");
    TestWindow hidden(L"Janela escondida", WS_OVERLAPPEDWINDOW);
    TestWindow tool(L"Ferramenta", WS_OVERLAPPEDWINDOW | WS_VISIBLE, WS_EX_TOOLWINDOW);
    TestWindow disabled(L"Desativada", WS_OVERLAPPEDWINDOW | WS_VISIBLE | WS_DISABLED);
    TestWindow untitled(L"");
    // Visible and titled like the ordinary one; the class name alone marks it as the desktop.
    TestWindow desktop(L"Área de trabalho", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, L"Progman");
    TestWindow child(L"Filha", WS_CHILD | WS_VISIBLE, 0, L"TzSourcesTest", plain.hwnd());
    // A window that was never created is absent from the list as well, and its check below would
    // pass for the wrong reason.
    ASSERT_TRUE(plain.hwnd() && hidden.hwnd() && tool.hwnd() && disabled.hwnd() && untitled.hwnd() &&
                desktop.hwnd() && child.hwnd());

    const auto list = listCaptureTargets(excluded.handle());
    const auto i = indexOf(list, plain);
    ASSERT_TRUE(i);
    const CaptureTarget& t = list[*i];
    EXPECT_EQ(t.title, "Janela comum");
    EXPECT_EQ(t.exeName, ownExeName());
    EXPECT_EQ(t.soundPid, GetCurrentProcessId());
    EXPECT_EQ(t.soundExeName, t.exeName);
    EXPECT_EQ(t.hmonitor, 0u);
    EXPECT_EQ(captureLabel(t), ownExeName() + " - Janela comum");

    const std::pair<const TestWindow*, const char*> absent[] = {
        {&excluded, "own window"}, {&hidden, "invisible"}, {&tool, "tool window"}, {&disabled, "disabled"},
        {&untitled, "no title"}, {&desktop, "Progman"}, {&child, "not a root window"}};
    for (const auto& [w, why] : absent) EXPECT_FALSE(indexOf(list, *w)) << why;
    // The desktop may hold windows of other programs, so the title rule is checked on every window
    // entry and not just on those made here.
    for (const CaptureTarget& e : list) {
        if (e.kind != CaptureKind::Window) continue;
        EXPECT_FALSE(e.title.empty());
    }
}

TEST(Win32Sources, TopOfTheStackingOrderFirstThenMonitorsThenPatterns) {
    TestWindow lower(L"Embaixo");
    TestWindow upper(L"Em cima");
    // Only the stacking order changes: the two flags make the call ignore the zero position and
    // size.
    SetWindowPos(upper.hwnd(), HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    wintest::pumpUntil([] { return true; });
    const auto list = listCaptureTargets(0);
    const auto up = indexOf(list, upper);
    const auto down = indexOf(list, lower);
    ASSERT_TRUE(up && down);
    // The list runs from the top of the stack down, so the upper window has the smaller index.
    EXPECT_LT(*up, *down);

    // Windows, then the monitors numbered from 1 with their sizes, then the patterns.
    const auto firstMonitor = std::find_if(list.begin(), list.end(), [](const CaptureTarget& e) {
        return e.kind == CaptureKind::Monitor;
    });
    ASSERT_NE(firstMonitor, list.end());
    EXPECT_TRUE(std::all_of(list.begin(), firstMonitor, [](const CaptureTarget& e) { return e.kind == CaptureKind::Window; }));
    const int width = GetSystemMetrics(SM_CXSCREEN), height = GetSystemMetrics(SM_CYSCREEN);
    // SM_CXSCREEN and SM_CYSCREEN give the primary monitor's size, so the primary one is expected
    // first. At 1280 by 1024 the title is "Tela inteira - Monitor 1 (1280x1024)".
    EXPECT_EQ(firstMonitor->title, "Tela inteira - Monitor 1 (" + std::to_string(width) + "x" + std::to_string(height) + ")");
    // The point (0, 0) is the primary monitor's upper left corner.
    EXPECT_EQ(firstMonitor->hmonitor, reinterpret_cast<MonitorHandle>(MonitorFromPoint({0, 0}, MONITOR_DEFAULTTOPRIMARY)));
    EXPECT_EQ(firstMonitor->hwnd, 0u);
    EXPECT_TRUE(firstMonitor->exeName.empty());
    EXPECT_EQ(firstMonitor->soundPid, 0u);
    const auto firstPattern = std::find_if(firstMonitor, list.end(), [](const CaptureTarget& e) {
        return e.kind == CaptureKind::TestPattern;
    });
    // The patterns run to the end of the list, so the length of the tail must be their count. With
    // no pattern found the tail is empty and its length 0.
    EXPECT_EQ(size_t(list.end() - firstPattern), testPatternTargets().size());
    EXPECT_TRUE(std::all_of(firstMonitor, firstPattern, [](const CaptureTarget& e) { return e.kind == CaptureKind::Monitor; }));
}

TEST(Win32Sources, WindowExistsUntilDestroyed) {
    WindowHandle handle;
    {
        TestWindow w(L"Passageira");
        // Copied out because the handle is needed after the object, and its window, are gone.
        handle = w.handle();
        EXPECT_TRUE(windowExists(handle));
    }
    EXPECT_FALSE(windowExists(handle));
    EXPECT_FALSE(windowExists(0));
}

TEST(Win32Sources, ProcessLookUps) {
    const std::string own = ownExeName();
    EXPECT_EQ(processExeName(GetCurrentProcessId()), own);
    EXPECT_EQ(processExeName(0xFFFFFFF0u), "");

    // The old text shows that findProcess clears the name when it has none to give.
    std::string name = "stale";
    // The number fits 32 unsigned bits (at most 4294967295) but not a signed int (at most
    // 2147483647), so it also checks that ids are read as unsigned.
    EXPECT_EQ(findProcess("4000000000", name), 4000000000u) << "digits are a process id, running or not";
    EXPECT_EQ(name, "");
    EXPECT_EQ(findProcess(std::to_string(GetCurrentProcessId()), name), GetCurrentProcessId());
    EXPECT_EQ(name, own);

    std::string upper = own;
    // The cast matters for names outside ASCII: toupper is undefined for a negative char.
    std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return char(std::toupper(uint8_t(c))); });
    EXPECT_EQ(findProcess(upper, name), GetCurrentProcessId());
    EXPECT_EQ(name, own) << "the name as the process list writes it";

    // Nothing typed, a name that is not running, and digits too large for an id. Cut to 32 bits,
    // 99999999999 would become 1215752191, a possible id of some other process, so it must give 0.
    for (const char* none : {"", "nenhum-programa.exe", "99999999999"}) {
        name = "stale";
        EXPECT_EQ(findProcess(none, name), 0u) << none;
        EXPECT_EQ(name, "") << none;
    }
}

// A store app: its frame belongs to ApplicationFrameHost.exe, the content (a child
// window) to the app's own process, whose sound goes with the window. The frame host
// here is a copy of this program under that name.
TEST(Win32Sources, StoreAppSoundComesFromTheChildsProcess) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    const auto dir = std::filesystem::temp_directory_path() / "tz-frame-host";
    std::filesystem::create_directories(dir);
    const auto host = dir / "ApplicationFrameHost.exe";
    // FALSE lets the copy replace one left by an earlier run. A sharing violation means that file
    // is still in use, and the test goes on with it as it is.
    ASSERT_TRUE(CopyFileW(self, host.c_str(), FALSE) || GetLastError() == ERROR_SHARING_VIOLATION);

    // Quoted because the temporary path may contain spaces. CreateProcessW may write to this
    // buffer, so it has to be a modifiable string.
    std::wstring cmd = L"\"" + host.native() + L"\" --frame-host";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessW(host.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    HWND frame = nullptr;
    // Class and title must match those in runFrameHost. The new process needs time to start, hence
    // up to 20 seconds.
    const bool found = wintest::pumpUntil([&] { return (frame = FindWindowW(L"TzFrameHost", L"App da loja")) != nullptr; },
                                          std::chrono::milliseconds(20000));
    std::optional<CaptureTarget> entry;
    if (found) {
        // A child of the other process's frame but owned by this process, which is what the rule
        // looks for. It has to live while the list is made, and it goes before the host is ended.
        TestWindow content(L"Conteúdo", WS_CHILD | WS_VISIBLE, 0, L"TzSourcesTest", frame);
        for (const CaptureTarget& t : listCaptureTargets(0))
            if (t.hwnd == reinterpret_cast<WindowHandle>(frame)) entry = t;
    }
    // The host is ended before any further ASSERT, since a failing one leaves the test at once and
    // the process would stay behind. TerminateProcess does not wait for the end, so the next line
    // does, for up to 5 seconds.
    TerminateProcess(pi.hProcess, 0);
    WaitForSingleObject(pi.hProcess, 5000);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    ASSERT_TRUE(found) << "the frame host did not show its window";
    ASSERT_TRUE(entry);
    // The entry keeps the frame's program and title; only the sound fields follow the child.
    EXPECT_EQ(entry->exeName, "ApplicationFrameHost.exe");
    EXPECT_EQ(entry->soundPid, GetCurrentProcessId());
    EXPECT_EQ(entry->soundExeName, ownExeName());
    EXPECT_EQ(entry->title, "App da loja");
}

// The frame host's side: one titled window, kept until the process is ended.
int runFrameHost() {
    registerClass(L"TzFrameHost");
    HWND frame = CreateWindowExW(0, L"TzFrameHost", L"App da loja", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 60, 60, 400, 300,
                                 nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    // Without a window the copy ends, and the test's search for it runs into its time limit.
    if (!frame) return 1;
    MSG msg;
    // GetMessageW gives 0 for WM_QUIT and -1 for an error; comparing with 0 ends the loop on both.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return 0;
}

} // namespace
} // namespace tz

int main(int argc, char** argv) {
    // Checked before GoogleTest starts: the copy must only show its window, not run the tests,
    // among them the one that launched it.
    if (argc > 1 && std::string(argv[1]) == "--frame-host") return tz::runFrameHost();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
