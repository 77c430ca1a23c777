/*
 * Gives a test a live server process to talk to. The constructor spawns node with the script, then
 * reads its stdout through a pipe until the announcement line yields an address and an admin
 * token. The destructor ends the process. Check url() before calling admin(), which builds its
 * request from both values.
 */
#pragma once
// Runs tools/devroom on a free loopback port for one test and stops it again.
#include "net/Http.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <regex>
#include <string>

extern char** environ;

namespace tz::test {

class DevRoom {
public:
    // Starts node on the service; url() is empty when it did not come up in 10 s.
    explicit DevRoom(const std::string& script) {
        int out[2];
        if (pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const char* argv[] = {"node", script.c_str(), "--port", "0", nullptr};
        if (posix_spawnp(&pid_, "node", &actions, nullptr, const_cast<char**>(argv), environ) != 0)
            pid_ = 0;
        posix_spawn_file_actions_destroy(&actions);
        // The parent has to drop its own write end; otherwise read() would not report end of file
        // when node exits early, and the loop would wait out the full 10 s.
        close(out[1]);
        out_ = out[0];
        if (pid_ == 0) return;

        // "devroom listening http://HOST:PORT admin-token=TOKEN"
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{out_, POLLIN, 0};
            // Polling in 100 ms slices lets the loop recheck the deadline while node prints
            // nothing.
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[256];
            const ssize_t n = read(out_, buf, sizeof buf);
            if (n <= 0) break;
            line.append(buf, size_t(n));
        }
        std::smatch m;
        static const std::regex re(R"(devroom listening (\S+) admin-token=(\S+))");
        if (std::regex_search(line, m, re)) {
            url_ = m[1];
            token_ = m[2];
        }
    }
    ~DevRoom() {
        // Pid 0 means nothing was spawned, and kill(0, SIGTERM) would signal the test's own
        // process group.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        if (out_ >= 0) close(out_);
    }
    // A copy would signal and reap the same child and close the same descriptor a second time.
    DevRoom(const DevRoom&) = delete;
    DevRoom& operator=(const DevRoom&) = delete;

    const std::string& url() const { return url_; }

    // One test control; the status, or nothing when the request failed.
    std::optional<uint32_t> admin(const std::string& path, const std::string& body) const {
        std::string error;
        auto r = httpRequest(body.empty() ? "GET" : "POST", url_ + "/admin/api/" + path, body, error,
                             "X-Admin-Token: " + token_ + "\r\n");
        if (!r) return std::nullopt;
        return r->status;
    }

private:
    pid_t pid_ = 0;
    int out_ = -1;
    std::string url_;
    std::string token_;
};

} // namespace tz::test
