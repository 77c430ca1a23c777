// The Windows source list: top-level windows through EnumWindows, monitors through
// EnumDisplayMonitors, and the process look-ups through the process image name and
// a Toolhelp snapshot.
#include "capture/CaptureSources.h"

#include "base/win/Utf16.h"

#include <windows.h>
#include <dwmapi.h>
#include <tlhelp32.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <new>

namespace tz {
namespace {

// "C:\Windows\explorer.exe" gives "explorer.exe". The result is empty when the process has ended,
// may not be opened, or has a path too long for the buffer; callers treat that as an unknown name.
std::wstring exeNameOf(DWORD pid) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process) return {};
    wchar_t path[260];
    DWORD size = DWORD(std::size(path));
    std::wstring name;
    if (QueryFullProcessImageNameW(process, 0, path, &size)) {
        std::wstring_view full(path, size);
        const size_t slash = full.rfind(L'\\');
        name = std::wstring(slash == std::wstring_view::npos ? full : full.substr(slash + 1));
    }
    CloseHandle(process);
    return name;
}

// Windows' own case-insensitive comparison of the UTF-16 names the system hands out,
// as the shell compares file names (base's equalsIgnoringCase is its UTF-8 twin).
bool sameNameIgnoringCase(std::wstring_view a, std::wstring_view b) {
    return CompareStringOrdinal(a.data(), int(a.size()), b.data(), int(b.size()), TRUE) == CSTR_EQUAL;
}

struct ChildSearch {
    DWORD hostPid;
    DWORD found = 0;
};

// A store app's frame belongs to ApplicationFrameHost.exe; its sound comes from the
// app's own process, which owns one of the frame's children.
BOOL CALLBACK findForeignChild(HWND child, LPARAM param) {
    auto* search = reinterpret_cast<ChildSearch*>(param);
    DWORD pid = 0;
    GetWindowThreadProcessId(child, &pid);
    // The first child owned by another process wins, and returning FALSE ends the enumeration
    // there.
    if (pid != 0 && pid != search->hostPid) {
        search->found = pid;
        return FALSE;
    }
    return TRUE;
}

// Carried through the LPARAM of both enumerations, so one list collects windows and monitors.
struct Enumeration {
    HWND exclude;
    std::vector<CaptureTarget>* out;
    int monitors = 0;
};

bool skipWindow(HWND hwnd, HWND exclude) {
    if (hwnd == exclude) return true;
    if (!IsWindowVisible(hwnd)) return true;
    if (GetAncestor(hwnd, GA_ROOT) != hwnd) return true;
    // A cloaked window still counts as visible for IsWindowVisible although the compositor hides
    // it, for example on another virtual desktop.
    DWORD cloaked = 0;
    if (SUCCEEDED(DwmGetWindowAttribute(hwnd, DWMWA_CLOAKED, &cloaked, sizeof cloaked)) && cloaked != 0)
        return true;
    if ((GetWindowLongW(hwnd, GWL_STYLE) & WS_DISABLED) != 0) return true;
    if ((GetWindowLongW(hwnd, GWL_EXSTYLE) & WS_EX_TOOLWINDOW) != 0) return true;
    wchar_t cls[65] = {};
    const int clsLength = GetClassNameW(hwnd, cls, int(std::size(cls)));
    // The shell's desktop window is left out. If the class name cannot be read the view is empty
    // and does not match.
    if (std::wstring_view(cls, size_t(clsLength > 0 ? clsLength : 0)) == L"Progman") return true;
    return GetWindowTextLengthW(hwnd) <= 0;
}

BOOL CALLBACK addWindow(HWND hwnd, LPARAM param) {
    auto* e = reinterpret_cast<Enumeration*>(param);
    if (skipWindow(hwnd, e->exclude)) return TRUE;
    // A C++ exception must not travel through the system's enumeration code, so running out of
    // memory becomes FALSE, which stops the enumeration.
    try {
        const int length = GetWindowTextLengthW(hwnd);
        // One more than the length, for the terminator. The title can change between the two
        // calls, so the string is cut to what was really copied.
        std::wstring title(size_t(length) + 1, L'\0');
        const int copied = GetWindowTextW(hwnd, title.data(), length + 1);
        title.resize(size_t(copied > 0 ? copied : 0));

        DWORD pid = 0;
        GetWindowThreadProcessId(hwnd, &pid);
        const std::wstring exe = exeNameOf(pid);
        DWORD soundPid = pid;
        if (sameNameIgnoringCase(exe, L"ApplicationFrameHost.exe")) {
            // Without a foreign child the frame host's own process id stays as the sound source.
            ChildSearch search{pid};
            EnumChildWindows(hwnd, findForeignChild, reinterpret_cast<LPARAM>(&search));
            if (search.found != 0) soundPid = search.found;
        }

        CaptureTarget t;
        t.kind = CaptureKind::Window;
        t.hwnd = reinterpret_cast<WindowHandle>(hwnd);
        t.title = wideToUtf8(title);
        t.exeName = wideToUtf8(exe);
        t.soundPid = soundPid;
        t.soundExeName = soundPid == pid ? t.exeName : wideToUtf8(exeNameOf(soundPid));
        e->out->push_back(std::move(t));
    } catch (const std::bad_alloc&) {
        return FALSE; // what was gathered so far stays
    }
    return TRUE;
}

BOOL CALLBACK addMonitor(HMONITOR monitor, HDC, LPRECT, LPARAM param) {
    auto* e = reinterpret_cast<Enumeration*>(param);
    MONITORINFO info{};
    info.cbSize = sizeof info;
    // A monitor that has gone meanwhile is passed over before the counter moves, so the numbers
    // shown have no gap.
    if (!GetMonitorInfoW(monitor, &info)) return TRUE;
    try {
        CaptureTarget t;
        t.kind = CaptureKind::Monitor;
        t.hmonitor = reinterpret_cast<MonitorHandle>(monitor);
        // Sizes are differences because coordinates can be negative: a screen left of the primary
        // one, from -1920 to 0, is still 1920 wide.
        t.title = fmt::format("Tela inteira - Monitor {} ({}x{})", ++e->monitors,
                              info.rcMonitor.right - info.rcMonitor.left,
                              info.rcMonitor.bottom - info.rcMonitor.top);
        e->out->push_back(std::move(t));
    } catch (const std::bad_alloc&) {
        return FALSE;
    }
    return TRUE;
}

bool allDigits(std::wstring_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](wchar_t c) { return c >= L'0' && c <= L'9'; });
}

} // namespace

// Both enumerations finish before they return, so passing the address of a local is enough.
// Windows come first, then monitors, then test patterns; AppController preselects the first entry
// when nothing else matches.
std::vector<CaptureTarget> listCaptureTargets(WindowHandle exclude) {
    std::vector<CaptureTarget> out;
    Enumeration e{reinterpret_cast<HWND>(exclude), &out};
    EnumWindows(addWindow, reinterpret_cast<LPARAM>(&e));
    EnumDisplayMonitors(nullptr, nullptr, addMonitor, reinterpret_cast<LPARAM>(&e));
    for (CaptureTarget& t : testPatternTargets()) out.push_back(std::move(t));
    return out;
}

bool windowExists(WindowHandle window) { return IsWindow(reinterpret_cast<HWND>(window)) != FALSE; }

std::string processExeName(uint32_t pid) { return wideToUtf8(exeNameOf(pid)); }

// Digits are taken as a process id, other text as an executable name. "4321" returns 4321 even if
// its name cannot be read, while "game.exe" returns the first match in the snapshot. Zero means
// not found, and `name` is then empty for a text search.
uint32_t findProcess(const std::string& text, std::string& name) {
    name.clear();
    const std::wstring wanted = utf8ToWide(text);
    if (allDigits(wanted)) {
        uint64_t pid = 0;
        for (wchar_t c : wanted) {
            pid = pid * 10 + uint64_t(c - L'0');
            // Tested after each digit, so a long number stops here long before the 64-bit value
            // could overflow; 4294967296 is the first one refused.
            if (pid > UINT32_MAX) return 0; // no process id is that large
        }
        name = processExeName(uint32_t(pid));
        return uint32_t(pid);
    }
    if (wanted.empty()) return 0;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    PROCESSENTRY32W entry{};
    // Process32FirstW fails unless the structure's size is filled in beforehand.
    entry.dwSize = sizeof entry;
    uint32_t found = 0;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (sameNameIgnoringCase(entry.szExeFile, wanted)) {
            found = entry.th32ProcessID;
            name = wideToUtf8(entry.szExeFile);
            break;
        }
    }
    CloseHandle(snapshot);
    return found;
}

} // namespace tz
