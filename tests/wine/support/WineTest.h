#pragma once
// Small helpers shared by the Windows test programs that run under Wine.
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

namespace tz::wintest {

// True when the program runs under Wine (ntdll exports wine_get_version there).
bool underWine();

// The roaming application data folder as the shell reports it (Wine's %APPDATA%).
std::filesystem::path roamingAppData();

// Run natively, the tests share %APPDATA% with the developer's own copy of the program:
// this moves its folders under `roaming` aside ("NAME.antes-dos-testes") and puts them back
// when destroyed; what a run that died half-way left aside is kept and put back too.
class ProgramFoldersAside {
public:
    explicit ProgramFoldersAside(std::filesystem::path roaming);
    ~ProgramFoldersAside();
    ProgramFoldersAside(const ProgramFoldersAside&) = delete;
    ProgramFoldersAside& operator=(const ProgramFoldersAside&) = delete;

private:
    std::filesystem::path asidePath(const char* name) const;
    std::filesystem::path roaming_;
};

// Removes the program's data folder and the legacy ones, so each case starts clean. Run
// natively, the first call moves the real ones aside until the program exits.
void removeProgramFolders();

// A decimal value from the environment (the ports the Linux side announces); 0 when absent.
uint16_t envPort(const char* name);

std::string readFileBytes(const std::filesystem::path& path);
void writeFileBytes(const std::filesystem::path& path, const std::string& bytes);

// Runs the thread's messages until `pred` holds or `limit` has passed.
template <class Pred>
bool pumpUntil(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace tz::wintest
