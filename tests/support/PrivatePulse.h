#pragma once
// A PulseAudio daemon of the caller's own, in a temporary folder (a null sink and an
// anonymous unix socket), with this process's environment pointing the client library
// at it; and the two process calls that go with it. Linux only.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace tz::test {

// Starts a program (looked up on PATH) with `args[0]` as its name; its pid, or 0.
inline pid_t spawnProgram(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    return posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 ? pid : 0;
}

// SIGTERM, then waits for the process to end.
inline void endProgram(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

class PrivatePulse {
public:
    PrivatePulse() = default;
    PrivatePulse(const PrivatePulse&) = delete;
    PrivatePulse& operator=(const PrivatePulse&) = delete;
    ~PrivatePulse() { stop(); }

    // False when the daemon did not come up within five seconds.
    bool start(const std::string& sinkName) {
        namespace fs = std::filesystem;
        char tmpl[] = "/tmp/tz-pulse-XXXXXX";
        if (!mkdtemp(tmpl)) return false;
        dir_ = tmpl;
        setenv("HOME", dir_.c_str(), 1);
        setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
        setenv("PULSE_RUNTIME_PATH", dir_.c_str(), 1);
        const std::string socket = (dir_ / "native").string();
        setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
        daemon_ = spawnProgram({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes",
                                "--log-target=file:" + (dir_ / "daemon.log").string(),
                                "--load=module-null-sink sink_name=" + sinkName + " rate=48000",
                                "--load=module-native-protocol-unix socket=" + socket + " auth-anonymous=1"});
        if (daemon_ <= 0) return false;
        for (int i = 0; i < 100 && !fs::exists(socket); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return fs::exists(socket);
    }

    void stop() {
        endProgram(daemon_);
        daemon_ = 0;
        if (!dir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
            dir_.clear();
        }
    }

private:
    std::filesystem::path dir_;
    pid_t daemon_ = 0;
};

} // namespace tz::test
