/*
 * Wraps a Node child process as a test fixture. The constructor spawns it, then blocks on its
 * first output line, which carries the address and the admin token that url() and admin() use. It
 * does not throw for a failed start but leaves a text in problem(), so a test checks that first.
 */
#pragma once
// Starts tools/devroom (the local room service) as a child process on a free loopback
// port for one test, and stops it (SIGTERM to its own pid) at the end.
#include "net/Http.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

extern char** environ;

namespace tz::test {

class Devroom {
public:
    Devroom() {
        const std::string dir = TZ_DEVROOM_DIR;
        if (!std::filesystem::exists(dir + "/index.js") || !std::filesystem::exists(dir + "/node_modules/ws")) {
            problem_ = "devroom or its npm packages are missing (run scripts/setup.sh)";
            return;
        }
        int out[2];
        if (pipe(out) != 0) {
            problem_ = "pipe failed";
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child writes its standard output into the pipe and drops the reading end, which only
        // the parent uses.
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const std::string script = dir + "/index.js";
        // Port 0 lets the system choose; the real port comes back in the first line.
        const char* argv[] = {TZ_NODE, script.c_str(), "--host", "127.0.0.1", "--port", "0", nullptr};
        int rc = posix_spawn(&pid_, TZ_NODE, &actions, nullptr, const_cast<char**>(argv), environ);
        // The parent's copy of the writing end is closed next. If it stayed open, the read below
        // would not see end of file when the child exits early.
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (rc != 0) {
            ::close(out[0]);
            // The pid is unspecified after a failed spawn; -1 keeps the destructor from signalling
            // it.
            pid_ = -1;
            problem_ = "could not start node";
            return;
        }
        // "devroom listening http://HOST:PORT admin-token=TOKEN"
        std::string line;
        char c;
        while (line.size() < 512 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        // Kept open for the child's lifetime, because its later output would otherwise hit a
        // broken pipe.
        stdout_ = out[0];
        const std::string prefix = "devroom listening ";
        size_t tokenAt = line.find(" admin-token=");
        if (!line.starts_with(prefix) || tokenAt == std::string::npos) {
            problem_ = "unexpected first line: " + line;
            return;
        }
        url_ = line.substr(prefix.size(), tokenAt - prefix.size());
        token_ = line.substr(tokenAt + 13);
    }
    ~Devroom() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            // Up to 200 × 10 ms, about two seconds, to end on its own. If the loop has already
            // reaped the child, the next waitpid() returns -1 and SIGKILL is skipped.
            for (int i = 0; i < 200 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (waitpid(pid_, &status, WNOHANG) == 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
            }
        }
        if (stdout_ >= 0) ::close(stdout_);
    }
    Devroom(const Devroom&) = delete;
    Devroom& operator=(const Devroom&) = delete;

    const std::string& problem() const { return problem_; }
    const std::string& url() const { return url_; }

    // A test control: POST /admin/api/<what> with the admin token.
    std::optional<HttpResponse> admin(const std::string& what, const std::string& body) const {
        std::string error;
        // The header is passed as a raw line with its own line ending.
        return httpRequest("POST", url_ + "/admin/api/" + what, body, error, "X-Admin-Token: " + token_ + "\r\n");
    }

private:
    pid_t pid_ = -1;
    int stdout_ = -1;
    std::string url_;
    std::string token_;
    std::string problem_;
};

} // namespace tz::test
