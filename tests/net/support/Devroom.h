/*
 * Runs the real room service for a test and talks to it over HTTP. The constructor spawns node
 * with its standard output on a pipe, then blocks until the first line tells where the service and
 * its controls listen. A failure does not throw: it leaves a text in problem(), which a test reads
 * before it uses url() or admin(). The destructor ends the child and reaps it, so the service
 * lives exactly as long as the object.
 */
#pragma once
// Starts the room service in test mode as a child process on a free loopback port for
// one test, and stops it (SIGTERM to its own pid) at the end. The test controls' token
// goes to it through the environment.
#include "net/Http.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tz::test {

class Devroom {
public:
    Devroom() {
        const std::string dir = TZ_DEVROOM_DIR;
        if (!std::filesystem::exists(dir + "/index.js") || !std::filesystem::exists(dir + "/node_modules/ws")) {
            problem_ = "the room service or its npm packages are missing (run scripts/setup.sh)";
            return;
        }
        int out[2];
        if (pipe(out) != 0) {
            problem_ = "pipe failed";
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child writes its standard output into the pipe. It has no use for the read end,
        // which stays with the parent.
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const std::string script = dir + "/index.js";
        // Port 0 lets the system pick a free port, so the real address is known only from the
        // startup line.
        const char* argv[] = {TZ_NODE, script.c_str(), "--mode", "test", "--host", "127.0.0.1", "--port", "0", nullptr};
        token_ = randomToken();
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        env.push_back("ROOM_SERVICE_TEST_TOKEN=" + token_);
        std::vector<char*> envp;
        // Pointers are taken once env is complete: a later push_back could move the strings and
        // leave them dangling.
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        int rc = posix_spawn(&pid_, TZ_NODE, &actions, nullptr, const_cast<char**>(argv), envp.data());
        // The parent gives up its write end as well. Otherwise the read below would wait forever
        // for a child that exits without printing a line.
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (rc != 0) {
            ::close(out[0]);
            pid_ = -1;
            problem_ = "could not start node";
            return;
        }
        // {"time":...,"event":"listening","url":"http://HOST:PORT",...,"controls":"http://..."}
        std::string line;
        char c;
        while (line.size() < 1024 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        // Kept open for the child's whole life, so that its later output does not meet a pipe
        // without a reader.
        stdout_ = out[0];
        url_ = field(line, "url");
        controls_ = field(line, "controls");
        // On this failure pid_ stays set, so the destructor still stops the child.
        if (line.find(R"("event":"listening")") == std::string::npos || url_.empty() || controls_.empty()) {
            problem_ = "unexpected first line: " + line;
            return;
        }
    }
    // Polls for up to 200 x 10 ms, about 2 seconds, before it resorts to SIGKILL. If the loop has
    // already reaped the child, the second waitpid returns -1 rather than 0, and no signal goes to
    // a pid that may have been reused.
    ~Devroom() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            for (int i = 0; i < 200 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (waitpid(pid_, &status, WNOHANG) == 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
            }
        }
        if (stdout_ >= 0) ::close(stdout_);
    }
    // A copy would signal the same process and close the same descriptor a second time.
    Devroom(const Devroom&) = delete;
    Devroom& operator=(const Devroom&) = delete;

    const std::string& problem() const { return problem_; }
    const std::string& url() const { return url_; }

    // A test control: POST /control/<what> with the token.
    std::optional<HttpResponse> admin(const std::string& what, const std::string& body) const {
        std::string error;
        return httpRequest("POST", controls_ + "/control/" + what, body, error, "X-Test-Token: " + token_ + "\r\n");
    }

private:
    static std::string randomToken() {
        static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
        std::random_device rd;
        std::string t;
        for (int i = 0; i < 43; ++i) t += kChars[rd() % 64];
        return t;
    }
    // A string field of the startup line (no escapes in what it holds).
    static std::string field(const std::string& line, const std::string& name) {
        const std::string key = "\"" + name + "\":\"";
        size_t at = line.find(key);
        if (at == std::string::npos) return "";
        at += key.size();
        size_t end = line.find('"', at);
        return end == std::string::npos ? "" : line.substr(at, end - at);
    }

    pid_t pid_ = -1;
    int stdout_ = -1;
    std::string url_;
    std::string controls_;
    std::string token_;
    std::string problem_;
};

} // namespace tz::test
