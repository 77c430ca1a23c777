/*
 * Lets a test drive a signaling session and read back what it did. The connection fake fires the
 * session's callbacks when the test opens it, feeds it text or drops it, and stores outgoing
 * texts. The peers fake turns each call into one line of text, so that order and arguments compare
 * with a plain list of strings. Taking either record empties it, so a check sees just what came
 * since the last take.
 */
#pragma once
// Stand-ins for the signaling session's collaborators: a connection driven by the test
// and a peer manager that records its calls.
#include "net/SignalingConnection.h"
#include "net/SignalingSession.h"

#include <mutex>
#include <string>
#include <vector>

namespace tz::test {

class FakeConnection final : public ISignalingConnection {
public:
    bool connect(const std::string& url) override {
        urls.push_back(url);
        isOpen = false;
        if (failEveryAttempt && onClosed) onClosed(); // the attempt fails at once
        return acceptConnect;
    }
    bool send(const std::string& text) override {
        if (!isOpen) return false;
        std::lock_guard lock(mutex);
        sent.push_back(text);
        return true;
    }
    // Unlike drop(), this does not call onClosed: a close asked for by the caller is not reported
    // back to it.
    void close() override {
        ++closes;
        isOpen = false;
    }

    // What the connection thread would do.
    void open() {
        // Set before the callback, so that a send made from inside onOpen is accepted.
        isOpen = true;
        onOpen();
    }
    void receive(const std::string& text) { onMessage(text); }
    void drop() {
        isOpen = false;
        onClosed();
    }
    std::vector<std::string> takeSent() {
        std::lock_guard lock(mutex);
        auto out = std::move(sent);
        sent.clear();
        return out;
    }

    std::vector<std::string> urls;
    int closes = 0;
    bool isOpen = false;
    bool acceptConnect = true;
    bool failEveryAttempt = false;

private:
    std::mutex mutex;
    std::vector<std::string> sent;
};

class RecordingPeers final : public ISignalingPeers {
public:
    void join(const std::string& id, const std::string& name) override { add("join " + id + " " + name); }
    void leave(const std::string& id) override { add("leave " + id); }
    void applyAnswer(const std::string& id, const std::string& sdp) override { add("answer " + id + " " + sdp); }
    void addRemoteCandidate(const std::string& id, const std::string& cand, const std::string& mid) override {
        add("cand " + id + " " + cand + " " + mid);
    }
    void setWish(const std::string& id, ViewerQuality q, int h, bool sound) override {
        // A low wish for 360 px with sound, for example, is recorded as "wish v1 1 360 1".
        add("wish " + id + " " + std::to_string(int(q)) + " " + std::to_string(h) + " " + (sound ? "1" : "0"));
    }
    void dropAll() override { add("dropAll"); }

    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        auto out = std::move(calls);
        calls.clear();
        return out;
    }

private:
    void add(std::string s) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(s));
    }
    std::mutex mutex;
    std::vector<std::string> calls;
};

} // namespace tz::test
