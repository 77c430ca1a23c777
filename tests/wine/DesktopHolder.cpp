// Keeps the Wine desktop of a test run open from the fixture's setup to its teardown
// (scripts/wine-run.sh starts it). Wine closes a desktop a second after the last program
// on it ends, and the next program starts a new explorer.exe /desktop that keeps that
// program's standard error; one that starts while the old desktop closes gets no usable
// desktop, and its explorer.exe never ends. With this program on the desktop, the
// explorer.exe it started (with none of a test's handles) serves every program of the run.
//
// Prints "ready" once it is a user of the desktop, through a message-only window that no
// window enumeration lists; then waits until the wineserver ends it.
#include <windows.h>

#include <cstdio>

int main() {
    HWND window = nullptr;
    // The first explorer.exe of a wineserver may take longer than Wine waits for it.
    for (int attempt = 0; attempt < 60 && !window; ++attempt) {
        if (GetDesktopWindow())
            window = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
        if (!window) Sleep(1000);
    }
    if (!window) {
        std::fprintf(stderr, "desktop_holder: no desktop (error %lu)\n", GetLastError());
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    return 0;
}
