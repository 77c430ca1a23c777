/*
 * The constructor does all the startup work: it spawns node with its stdout on a pipe, then blocks
 * until the first full line arrives and takes two base addresses from it. A failure at any step
 * throws nothing and leaves both addresses empty, so a test checks url() before it calls admin().
 * The destructor ends the child and closes the pipe.
 */
#pragma once
// Runs the room service in test mode on a free loopback port for one test and stops it
// again; the test controls' token goes to it through the environment.
#include "net/Http.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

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
        const char* argv[] = {"node", script.c_str(), "--mode", "test", "--port", "0", nullptr};
        static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
        std::random_device rd;
        // The alphabet has 64 symbols, so each carries 6 bits and 43 of them give 258.
        for (int i = 0; i < 43; ++i) token_ += kChars[rd() % 64];
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        env.push_back("ROOM_SERVICE_TEST_TOKEN=" + token_);
        // Pointers are taken only once env is complete, since a push_back that reallocates would
        // leave earlier ones dangling.
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (posix_spawnp(&pid_, "node", &actions, nullptr, const_cast<char**>(argv), envp.data()) != 0)
            pid_ = 0;
        posix_spawn_file_actions_destroy(&actions);
        // With the parent's write end closed, a node that exits early shows up as end of file in
        // the loop below.
        close(out[1]);
        // Stored before the pid check so that the destructor closes the read end after a failed
        // spawn too.
        out_ = out[0];
        if (pid_ == 0) return;

        // {"time":...,"event":"listening","url":"http://HOST:PORT",...,"controls":"http://..."}
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{out_, POLLIN, 0};
            // Waiting in 100 ms slices lets the loop look at the deadline again while node is
            // silent.
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[256];
            const ssize_t n = read(out_, buf, sizeof buf);
            if (n <= 0) break;
            line.append(buf, size_t(n));
        }
        std::smatch m;
        // Matches only when "url" comes before "controls" on the same line.
        static const std::regex re(R"re("url":"([^"]+)".*"controls":"([^"]+)")re");
        if (std::regex_search(line, m, re)) {
            url_ = m[1];
            controls_ = m[2];
        }
    }
    ~DevRoom() {
        // kill() with pid 0 would signal the test's own process group.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        if (out_ >= 0) close(out_);
    }
    // A copy would signal the same child and close the same descriptor twice.
    DevRoom(const DevRoom&) = delete;
    DevRoom& operator=(const DevRoom&) = delete;

    const std::string& url() const { return url_; }

    // One test control; the status, or nothing when the request failed.
    std::optional<uint32_t> admin(const std::string& path, const std::string& body) const {
        std::string error;
        auto r = httpRequest(body.empty() ? "GET" : "POST", controls_ + "/control/" + path, body, error,
                             "X-Test-Token: " + token_ + "\r\n");
        if (!r) return std::nullopt;
        return r->status;
    }

private:
    pid_t pid_ = 0;
    // -1 means no pipe, as 0 is a valid descriptor.
    int out_ = -1;
    std::string url_;
    std::string controls_;
    std::string token_;
};

} // namespace tz::test
