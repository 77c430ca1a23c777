/*
 * Keeps test runs away from real user data and gives test programs small file and environment
 * helpers. removeProgramFolders is the entry point for clean-up: outside Wine it first has a
 * ProgramFoldersAside rename the real folders, then deletes whatever stands under the original
 * names. One name list drives the moving, restoring and deleting, so a folder added there gets all
 * three.
 */
#include "WineTest.h"

#include <knownfolders.h>
#include <shlobj.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace tz::wintest {

bool underWine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Gives an empty path when the shell reports no folder.
std::filesystem::path roamingAppData() {
    PWSTR raw = nullptr;
    std::filesystem::path out;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &raw)) && raw) out = raw;
    // Runs on failure too: CoTaskMemFree ignores null.
    CoTaskMemFree(raw);
    return out;
}

namespace {
constexpr const char* kProgramFolders[] = {"VazezIzidar", "Zelmorind", "Vossaline"};
} // namespace

ProgramFoldersAside::ProgramFoldersAside(std::filesystem::path roaming) : roaming_(std::move(roaming)) {
    std::error_code ec;
    for (const char* name : kProgramFolders) {
        const auto folder = roaming_ / name;
        const auto aside = asidePath(name);
        if (std::filesystem::exists(aside, ec)) {
            // A run that died half-way left the real folder aside and its own in its place.
            std::fprintf(stderr, "%s is from a run that stopped half-way: it goes back at the end of this one\n",
                         aside.string().c_str());
            // The aside copy is the one to keep, so it is never overwritten; only the folder in
            // its place goes.
            std::filesystem::remove_all(folder, ec);
        } else if (std::filesystem::exists(folder, ec)) {
            std::filesystem::rename(folder, aside, ec);
            if (ec) {
                std::fprintf(stderr, "cannot move %s aside (%s): the tests stop before touching it\n",
                             folder.string().c_str(), ec.message().c_str());
                std::exit(1);
            }
        }
    }
}

ProgramFoldersAside::~ProgramFoldersAside() {
    std::error_code ec;
    for (const char* name : kProgramFolders) {
        const auto aside = asidePath(name);
        if (!std::filesystem::exists(aside, ec)) continue;
        // Must come before the rename, which cannot replace a non-empty directory.
        std::filesystem::remove_all(roaming_ / name, ec);
        std::filesystem::rename(aside, roaming_ / name, ec);
        if (ec) std::fprintf(stderr, "cannot put %s back (%s)\n", aside.string().c_str(), ec.message().c_str());
    }
}

std::filesystem::path ProgramFoldersAside::asidePath(const char* name) const {
    return roaming_ / (std::string(name) + ".antes-dos-testes");
}

void removeProgramFolders() {
    if (!underWine()) {
        // Being static, it is built once, before the deletion below, and destroyed at normal exit,
        // so later calls only delete.
        static ProgramFoldersAside aside(roamingAppData());
    }
    const auto roaming = roamingAppData();
    std::error_code ec;
    for (const char* name : kProgramFolders) std::filesystem::remove_all(roaming / name, ec);
}

uint16_t envPort(const char* name) {
    const char* value = std::getenv(name);
    // "8080" gives 8080; text without leading digits gives 0, the same as an absent variable.
    return value ? uint16_t(std::strtoul(value, nullptr, 10)) : 0;
}

std::string readFileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads as an empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFileBytes(const std::filesystem::path& path, const std::string& bytes) {
    // Without an error_code, a failure here throws.
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

} // namespace tz::wintest
