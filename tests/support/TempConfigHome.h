/*
 * Points XDG_CONFIG_HOME at a newly made random folder and, on destruction, puts the old value
 * back and deletes the folder. The environment belongs to the whole process, so the object must
 * exist before the tested code looks the folder up, and two of them must nest.
 */
#pragma once
// A fresh temporary folder that stands for the roaming application data folder
// ($XDG_CONFIG_HOME) while a test runs; the real ~/.config is never touched.
#include "base/Log.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>

namespace tz::test {

class TempConfigHome {
public:
    TempConfigHome() {
        if (const char* old = std::getenv("XDG_CONFIG_HOME")) old_ = old;
        std::random_device rd;
        root_ = std::filesystem::temp_directory_path() / ("tz-test-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(root_);
        setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
    }
    ~TempConfigHome() {
        // Comes before the removal, so the log is no longer in use when its folder goes.
        closeLog();
        if (old_)
            setenv("XDG_CONFIG_HOME", old_->c_str(), 1);
        else
            unsetenv("XDG_CONFIG_HOME");
        // With an error code, a failed removal does not throw out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    TempConfigHome(const TempConfigHome&) = delete;
    TempConfigHome& operator=(const TempConfigHome&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path data() const { return root_ / "VazezIzidar"; }

private:
    std::filesystem::path root_;
    std::optional<std::string> old_;
};

// A file that cannot be opened reads as an empty string.
inline std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

} // namespace tz::test
