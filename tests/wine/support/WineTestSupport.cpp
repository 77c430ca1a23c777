/*
 * Gives the test programs their view of the Wine session: the platform check, the data folder,
 * announced ports and whole-file access. Folder cleanup builds on the same shell lookup that tests
 * use.
 */
#include "WineTest.h"

#include <knownfolders.h>
#include <shlobj.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace tz::wintest {

bool underWine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::filesystem::path roamingAppData() {
    PWSTR raw = nullptr;
    std::filesystem::path out;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &raw)) && raw) out = raw;
    // Runs on failure too, since the shell's buffer is the caller's to free; null is accepted.
    CoTaskMemFree(raw);
    return out;
}

void removeProgramFolders() {
    const auto roaming = roamingAppData();
    std::error_code ec;
    // With `ec`, a folder that can't be removed doesn't throw, and the loop goes on.
    for (const char* name : {"VazezIzidar", "Zelmorind", "Vossaline"}) std::filesystem::remove_all(roaming / name, ec);
}

uint16_t envPort(const char* name) {
    const char* value = std::getenv(name);
    return value ? uint16_t(std::strtoul(value, nullptr, 10)) : 0;
}

std::string readFileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that can't be opened reads as an empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFileBytes(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

} // namespace tz::wintest
