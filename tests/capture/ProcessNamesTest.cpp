/*
 * Checks the lookup from process id to executable name, and from typed text back to an id, against
 * real processes. The test program itself serves as one known process. For a name that is unique
 * on the machine, a copy of /bin/sleep is started under a chosen file name and killed when its
 * object goes away.
 */
#include "capture/CaptureSources.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;

namespace {

std::string ownExeName() { return fs::read_symlink("/proc/self/exe").filename().string(); }

// A sleeping child whose executable has a name no other process has.
class NamedChild {
public:
    explicit NamedChild(const std::string& name) {
        // The test's own process id in the directory name keeps test programs running at the same
        // time apart.
        dir_ = fs::temp_directory_path() / ("tzcap-" + std::to_string(getpid()));
        fs::create_directories(dir_);
        path_ = dir_ / name;
        fs::copy_file("/bin/sleep", path_, fs::copy_options::overwrite_existing);
        pid_ = fork();
        if (pid_ == 0) {
            // The 30 seconds bound the child's life should the test die before its destructor
            // runs.
            execl(path_.c_str(), name.c_str(), "30", static_cast<char*>(nullptr));
            // Reached only if exec failed. _exit skips the exit handlers and buffered output that
            // the child inherited from the test.
            _exit(127);
        }
        // Until exec has happened the child still runs this test's image.
        for (int i = 0; i < 500 && tz::processExeName(uint32_t(pid_)) != name; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ~NamedChild() {
        kill(pid_, SIGKILL);
        // Reaps the killed child, which would otherwise stay as a zombie.
        waitpid(pid_, nullptr, 0);
        std::error_code ec;
        // The error code overload keeps remove_all from throwing out of a destructor.
        fs::remove_all(dir_, ec);
    }
    uint32_t pid() const { return uint32_t(pid_); }
    const fs::path& path() const { return path_; }

private:
    fs::path dir_, path_;
    pid_t pid_ = -1;
};

TEST(ProcessNames, ExeNameOfRunningAndMissingProcesses) {
    EXPECT_EQ(tz::processExeName(uint32_t(getpid())), ownExeName());
    EXPECT_EQ(tz::processExeName(0), "");
    EXPECT_EQ(tz::processExeName(4'000'000'000u), "");
}

TEST(ProcessNames, ExeNameOfProcessWhoseImageWasRemoved) {
    NamedChild child("TzRemovedImage");
    // The process keeps running, but Linux now adds " (deleted)" to its /proc exe link. The name
    // must come back without it.
    fs::remove(child.path());
    EXPECT_EQ(tz::processExeName(child.pid()), "TzRemovedImage");
}

TEST(ProcessNames, FindProcessByDigitsOrName) {
    NamedChild child("TzSleeperProc");
    const std::string self = std::to_string(getpid());
    // 4000000000 still fits in 32 bits (the maximum is 4294967295), while 99999999999 does not.
    // "12ab" is not all digits, so it can only match as a name.
    struct Case {
        std::string text;
        uint32_t pid;
        std::string name;
    } cases[] = {
        {self, uint32_t(getpid()), ownExeName()},
        // Digits are taken as given, even for a process that does not exist.
        {"4000000000", 4'000'000'000u, ""},
        {"0", 0, ""},
        // Too large for a process id.
        {"99999999999", 0, ""},
        {"tzsleeperproc", child.pid(), "TzSleeperProc"},
        {"TZSLEEPERPROC", child.pid(), "TzSleeperProc"},
        {"TzSleeperPro", 0, ""},
        {"", 0, ""},
        {"12ab", 0, ""},
    };
    for (const auto& c : cases) {
        // Filled beforehand so that a lookup that finds no name must be seen to clear it.
        std::string name = "stale";
        EXPECT_EQ(tz::findProcess(c.text, name), c.pid) << c.text;
        EXPECT_EQ(name, c.name) << c.text;
    }
}

} // namespace
