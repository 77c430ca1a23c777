// Process names through /proc.
#include "capture/CaptureSources.h"

#include "base/TextCase.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>

namespace tz {
namespace {

bool allDigits(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

std::string processExeName(uint32_t pid) {
    if (pid == 0) return {};
    const std::string base = "/proc/" + std::to_string(pid);
    char buf[4096];
    ssize_t n = readlink((base + "/exe").c_str(), buf, sizeof buf);
    if (n > 0 && size_t(n) < sizeof buf) {
        std::string path(buf, size_t(n));
        // The kernel marks a replaced or removed image; the name is still the program's.
        const std::string deleted = " (deleted)";
        if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
            path.resize(path.size() - deleted.size());
        size_t slash = path.rfind('/');
        std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        if (!name.empty()) return name;
    }
    // Other users' processes and kernel threads hide their image; comm still names them.
    std::ifstream comm(base + "/comm");
    std::string name;
    if (comm && std::getline(comm, name)) return name;
    return {};
}

uint32_t findProcess(const std::string& text, std::string& name) {
    name.clear();
    if (allDigits(text)) {
        uint32_t pid = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
        if (ec != std::errc() || end != text.data() + text.size()) return 0; // does not fit a pid
        name = processExeName(pid);
        return pid;
    }
    if (text.empty()) return 0;
    DIR* dir = opendir("/proc");
    if (!dir) return 0;
    std::vector<uint32_t> pids;
    while (dirent* e = readdir(dir)) {
        std::string entry = e->d_name;
        uint32_t pid = 0;
        if (!allDigits(entry)) continue;
        auto [end, ec] = std::from_chars(entry.data(), entry.data() + entry.size(), pid);
        if (ec == std::errc() && pid != 0) pids.push_back(pid);
    }
    closedir(dir);
    // Oldest first, as the system's own process list runs.
    std::sort(pids.begin(), pids.end());
    for (uint32_t pid : pids) {
        std::string exe = processExeName(pid);
        if (!exe.empty() && equalsIgnoringCase(exe, text)) {
            name = exe;
            return pid;
        }
    }
    return 0;
}

} // namespace tz
