#pragma once
// Scripted stand-ins for what a Broadcast is built on: the viewers' connections, the
// signaling connection, the sound platform and the room setup. The video platform is
// the pipeline tests' ScriptedPlatform.
#include "audio/ISoundPlatform.h"
#include "broadcast/Broadcast.h"
#include "peers/IPeerManager.h"
#include "net/SignalingConnection.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tz::test {

class ScriptedPeers final : public IPeerManager, public ISignalingPeers {
public:
    // What a library callback still running while the manager goes would do.
    ~ScriptedPeers() override {
        if (onDestroy) onDestroy(*this);
    }
    void setCallbacks(PeerCallbacks c) override { callbacks = std::move(c); }
    ISignalingPeers& signalingSide() override { return *this; }
    void setSignaling(ISignalingOut& out) override { signaling = &out; }
    void join(const std::string& id, const std::string& name) override { note("join " + id + " " + name); }
    void leave(const std::string& id) override { note("leave " + id); }
    void kick(const std::string& id) override { note("kick " + id); }
    void applyAnswer(const std::string& id, const std::string&) override { note("answer " + id); }
    void addRemoteCandidate(const std::string& id, const std::string& c, const std::string& mid) override {
        note("cand " + id + " " + c + " " + mid);
    }
    void setWish(const std::string& id, ViewerQuality q, int h, bool sound) override {
        note("wish " + id + " " + std::to_string(int(q)) + " " + std::to_string(h) + " " +
             (sound ? "1" : "0"));
    }
    void setSoundOffered(bool on) override {
        soundOffered = on;
        note(on ? "soundOffered 1" : "soundOffered 0");
    }
    void dropAll() override { note("dropAll"); }
    void reset() override { note("reset"); }
    void removeFailed() override {}
    void setIceServers(std::vector<rtc::IceServer> servers) override { iceServers = servers.size(); }
    void setH264Level(uint32_t level) override { h264Level = level; }
    void setAv1Level(std::optional<uint32_t> level) override { av1Level = level; }
    // A change routes the viewers anew (counted in `reroutes`).
    bool setTrackAvailable(TrackId track, bool available) override {
        bool& stored = availability[size_t(track)];
        if (stored == available) return false;
        stored = available;
        ++reroutes;
        return true;
    }
    void setTestLoss(const std::string& tab, double percent, int32_t seconds) override {
        note("testLoss " + tab + " " + std::to_string(int(percent)) + " " + std::to_string(seconds));
    }
    void sendVideo(const EncodedFrames&) override { ++videoFrames; }
    void sendAudio(const uint8_t*, size_t, uint64_t) override { ++audioPackets; }
    ViewerSummary summary() const override {
        ViewerSummary now;
        now.viewers = viewers;
        now.listeners = listeners;
        now.onTrack = {highViewers.load(), lowViewers.load()};
        now.largestLowScreenHeight = uint32_t(largestLow.load());
        {
            std::lock_guard lock(mutex);
            now.codecs = codecs;
            now.wanted = wanted;
        }
        // A pause between the look and the return, every other call: what a caller does
        // with an answer may then land after what another caller did with a newer one.
        if (const int us = wantedPauseMicros.load(); us != 0 && ++wantedLooks % 2 == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(us));
        return now;
    }
    // The viewers now want these tracks, as after a change on the peers' threads.
    void want(TrackSet tracks) {
        {
            std::lock_guard lock(mutex);
            wanted = tracks;
        }
        callbacks.viewersChanged();
    }
    std::vector<PeerStats> collectStats() override {
        std::lock_guard lock(mutex);
        return stats;
    }
    bool setNetworkCap(const std::string& id, NetworkCap cap) override {
        std::lock_guard lock(mutex);
        NetworkCap& stored = caps[id];
        if (stored == cap) return false;
        stored = cap;
        ++reroutes;
        return true;
    }

    std::array<PathWidth, kTrackCount> updatePaths(const std::array<uint32_t, kTrackCount>& shareKbps) override {
        std::lock_guard lock(mutex);
        shares = shareKbps;
        return paths;
    }

    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex);
        return calls_;
    }
    bool called(const std::string& call) const {
        // Works on a copy from calls(), which takes the lock itself. The mutex is not recursive,
        // so locking here as well would deadlock.
        auto c = calls();
        return std::find(c.begin(), c.end(), call) != c.end();
    }
    void clearCalls() {
        std::lock_guard lock(mutex);
        calls_.clear();
    }

    // Scripts.
    std::atomic<uint64_t> listeners{0};
    std::atomic<uint64_t> viewers{0};
    std::atomic<uint64_t> highViewers{0};
    std::atomic<uint64_t> lowViewers{0};
    std::atomic<int32_t> largestLow{0};
    std::vector<PeerStats> stats;
    std::array<TrackCodecView, kTrackCount> codecs{};
    std::array<PathWidth, kTrackCount> paths{};     // narrowest path per track, 0 none
    std::array<uint32_t, kTrackCount> shares{0, 0}; // what the broadcast passed last
    TrackSet wanted;                                // under `mutex`
    std::atomic<int> wantedPauseMicros{0}; // a pause in summary() between its look and its return
    mutable std::atomic<uint64_t> wantedLooks{0};

    std::function<void(ScriptedPeers&)> onDestroy;

    // What happened.
    mutable std::mutex mutex;
    PeerCallbacks callbacks;
    ISignalingOut* signaling = nullptr;
    std::atomic<bool> soundOffered{false};
    size_t iceServers = 0;
    uint32_t h264Level = 0;
    std::optional<uint32_t> av1Level;
    std::array<bool, kTrackCount> availability{true, true};
    std::map<std::string, NetworkCap> caps;
    std::atomic<int> reroutes{0};
    std::atomic<int> videoFrames{0};
    std::atomic<int> audioPackets{0};

private:
    void note(std::string call) {
        std::lock_guard lock(mutex);
        calls_.push_back(std::move(call));
    }
    std::vector<std::string> calls_;
};

// The test plays the service: it calls open(), message() and lost() itself.
class ScriptedSignaling final : public ISignalingConnection {
public:
    // The flag is shared, so a test copies the pointer before giving the connection away and reads
    // it after this object has gone.
    ~ScriptedSignaling() override { *destroyed = true; }
    bool connect(const std::string& url) override {
        std::lock_guard lock(mutex);
        // Recorded before the result is returned, so connects() counts refused attempts too.
        urls.push_back(url);
        return connectResult;
    }
    bool send(const std::string& text) override {
        std::lock_guard lock(mutex);
        sent_.push_back(text);
        return true;
    }
    // Only counted: onClosed does not fire from here, so a test that wants the closing reported
    // calls lost().
    void close() override { ++closes; }

    // Runs the handler directly on the caller's thread with no lock held, so the handler may call
    // send(), which takes the mutex.
    void open() { onOpen(); }
    void message(const std::string& text) { onMessage(text); }
    void lost() { onClosed(); }

    std::vector<std::string> sent() const {
        std::lock_guard lock(mutex);
        return sent_;
    }
    size_t sentCount(const std::string& text) const {
        auto s = sent();
        return size_t(std::count(s.begin(), s.end(), text));
    }
    size_t connects() const {
        std::lock_guard lock(mutex);
        return urls.size();
    }

    // Outlives the connection, so a test can tell whether it is gone.
    std::shared_ptr<std::atomic<bool>> destroyed = std::make_shared<std::atomic<bool>>(false);
    mutable std::mutex mutex;
    bool connectResult = true;
    std::vector<std::string> urls;
    std::atomic<int> closes{0};

private:
    std::vector<std::string> sent_;
};

// A sound source that delivers nothing until it is stopped; or fails at once.
class ScriptedSoundPlatform final : public ISoundPlatform {
public:
    class Session final : public ISoundSession {
    public:
        bool start(uint32_t&) override { return true; }
        SoundWait wait(StopSignal& stop, int timeoutMs) override {
            // Blocks for the whole timeout unless stop is signalled first. A timeout reports
            // Ready, and the drain() that may follow succeeds without handing over a packet.
            return stop.waitFor(std::chrono::milliseconds(timeoutMs)) ? SoundWait::Stopped
                                                                       : SoundWait::Ready;
        }
        bool drain(const std::function<void(const SoundPacket&)>&, uint32_t&) override { return true; }
        void stop() override {}
    };

    bool threadInit(uint32_t& code) override {
        // The code is set on success as well; it matters when failInit makes the call return
        // false, and 5 is then the number a test can look for in the failure text.
        code = 5;
        return !failInit.load();
    }
    void threadDone() override {}
    std::unique_ptr<ISoundSession> activate(uint32_t pid, StopSignal&, bool& stopped) override {
        stopped = false;
        (void)pid;
        // Counts each activation, so a test can tell a restarted capture from one that kept
        // running.
        ++activations;
        return std::make_unique<Session>();
    }
    std::string failureLine(std::string_view step, uint32_t code) override {
        return "Som: " + std::string(step) + " falhou (" + std::to_string(code) + ")";
    }

    std::atomic<bool> failInit{false};
    std::atomic<int> activations{0};
};

} // namespace tz::test
