// Looks at the running vazezizidar.exe from another Windows process, as the program's
// Wine test needs (tests/wine/program.test.mjs). One command per run; prints
// NAME=VALUE lines and exits 0, or 1 with a line on stderr.
//
//   program_probe window SECONDS   waits for the main window to be shown; its title
//   program_probe hotkey VK MODS   whether that key (virtual-key code and MOD_ flags, in
//                                  decimal) is taken, i.e. registered by the program
//   program_probe tray             whether the program's tray icon (id 1) is in the
//                                  notification area
//   program_probe close            sends the main window WM_CLOSE, as its close box does
//   program_probe manifest EXE     the executable's application manifest as the
//                                  loader's own parser reads it: its dpiAwareness and
//                                  dpiAware settings, whether it names Windows 10/11
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

namespace {

constexpr const wchar_t* kClassName = L"VazezIzidarWindow";

std::wstring wide(const char* text) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    std::wstring out(size_t(n > 0 ? n - 1 : 0), L'\0');
    if (n > 1) MultiByteToWideChar(CP_UTF8, 0, text, -1, out.data(), n);
    return out;
}

std::string utf8(const wchar_t* text) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(size_t(n > 0 ? n - 1 : 0), '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    return out;
}

int fail(const char* what) {
    std::fprintf(stderr, "program_probe: %s (error %lu)\n", what, GetLastError());
    return 1;
}

HWND mainWindow() { return FindWindowW(kClassName, nullptr); }

int window(int seconds) {
    HWND w = nullptr;
    for (int i = 0; i < seconds * 10; ++i) {
        w = mainWindow();
        if (w && IsWindowVisible(w)) break;
        Sleep(100);
    }
    if (!w || !IsWindowVisible(w)) return fail("no visible main window");
    wchar_t title[256] = {};
    GetWindowTextW(w, title, 256);
    std::printf("title=%s\n", utf8(title).c_str());
    return 0;
}

int hotkey(UINT key, UINT modifiers) {
    // Registered by another process, the same key cannot be registered here.
    if (RegisterHotKey(nullptr, 1, modifiers | MOD_NOREPEAT, key)) {
        UnregisterHotKey(nullptr, 1);
        std::printf("hotkey=free\n");
    } else {
        std::printf("hotkey=taken\nerror=%lu\n", GetLastError());
    }
    return 0;
}

int tray() {
    HWND w = mainWindow();
    if (!w) return fail("no main window");
    // Setting the version of an icon succeeds only for an icon that exists, and
    // changes nothing the program set (it uses version 4 itself).
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = w;
    data.uID = 1;
    data.uVersion = NOTIFYICON_VERSION_4;
    std::printf("tray=%s\n", Shell_NotifyIconW(NIM_SETVERSION, &data) ? "present" : "absent");
    return 0;
}

int manifest(const char* exe) {
    const std::wstring path = wide(exe);
    ACTCTXW request{};
    request.cbSize = sizeof request;
    request.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
    request.lpSource = path.c_str();
    request.lpResourceName = MAKEINTRESOURCEW(1); // CREATEPROCESS_MANIFEST_RESOURCE_ID
    HANDLE context = CreateActCtxW(&request);
    if (context == INVALID_HANDLE_VALUE) return fail("no manifest the loader reads");
    const auto setting = [&](const wchar_t* ns, const wchar_t* name) {
        wchar_t value[64] = {};
        SIZE_T written = 0;
        return QueryActCtxSettingsW(0, context, ns, name, value, 64, &written) ? utf8(value) : std::string("absent");
    };
    std::printf("dpiAwareness=%s\n", setting(L"http://schemas.microsoft.com/SMI/2016/WindowsSettings", L"dpiAwareness").c_str());
    std::printf("dpiAware=%s\n", setting(L"http://schemas.microsoft.com/SMI/2005/WindowsSettings", L"dpiAware").c_str());
    // The element's layout differs between SDKs (MaxVersionTested), so look for the GUID.
    unsigned char info[1024] = {};
    SIZE_T size = 0;
    const GUID windows10 = {0x8e0f7a12, 0xbfb3, 0x4fe8, {0xb9, 0xa5, 0x48, 0xfd, 0x50, 0xa1, 0x5a, 0x9a}};
    bool named = false;
    if (QueryActCtxW(0, context, nullptr, CompatibilityInformationInActivationContext, info, sizeof info, &size)) {
        for (SIZE_T at = sizeof(DWORD); !named && at + sizeof(GUID) <= size; at += 4)
            named = std::memcmp(info + at, &windows10, sizeof(GUID)) == 0;
    }
    std::printf("windows10=%s\n", named ? "yes" : "no");
    ReleaseActCtx(context);
    return 0;
}

int close() {
    HWND w = mainWindow();
    if (!w) return fail("no main window");
    if (!PostMessageW(w, WM_CLOSE, 0, 0)) return fail("WM_CLOSE not posted");
    std::printf("closed=posted\n");
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "window") return window(argc > 2 ? std::atoi(argv[2]) : 30);
    if (command == "hotkey" && argc > 3) return hotkey(UINT(std::atoi(argv[2])), UINT(std::atoi(argv[3])));
    if (command == "tray") return tray();
    if (command == "close") return close();
    if (command == "manifest" && argc > 2) return manifest(argv[2]);
    std::fprintf(stderr, "usage: program_probe window SECONDS | hotkey VK MODS | tray | close | manifest EXE\n");
    return 2;
}
