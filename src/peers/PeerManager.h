#pragma once
// The sender's WebRTC connections, one per viewer: offers, answers and candidates,
// the limit of six viewers, which video track each viewer receives, the sending of
// frames and sound, and the per-second statistics.
#include "base/Clock.h"
#include "peers/Peer.h"
#include "video/EncoderTypes.h"

#include <rtc/rtc.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>
#include <vector>

namespace tz {

class PeerManager {
public:
    static constexpr size_t kMaxPeers = 6;

    // Installed by the broadcast. Any may be empty. They are called without the
    // manager's lock, often on the WebRTC library's threads.
    struct Callbacks {
        std::function<void(TrackId)> keyFrameWanted;      // a viewer needs a key frame of this track
        std::function<void()> viewersChanged;             // joins, leaves, answers, wishes, routing
        std::function<void(uint32_t mask)> wantedTracks;  // bit 0 High, bit 1 Low
        std::function<bool(const std::string& text)> send; // one signaling message (JSON text)
        // A viewer whose picture has not started yet needs a key frame of this track, at
        // once rather than after the key-frame spacing; keyFrameWanted when unset.
        std::function<void(TrackId)> firstKeyFrameWanted;
    };

    struct TestLoss {
        std::string tabName;
        double percent = 0;
        int32_t seconds = 0;
    };

    explicit PeerManager(Callbacks callbacks = {}, const IClock& clock = systemClock());
    ~PeerManager();
    PeerManager(const PeerManager&) = delete;
    PeerManager& operator=(const PeerManager&) = delete;

    // Replaces the callbacks; only before any viewer exists.
    void setCallbacks(Callbacks callbacks);

    // Signaling events (signaling thread).
    void join(const std::string& id, const std::string& name);
    void leave(const std::string& id);
    // The owner removes a viewer: "kick" goes to the service, then as `leave`.
    void kick(const std::string& id);
    void applyAnswer(const std::string& id, const std::string& sdp);
    void addRemoteCandidate(const std::string& id, const std::string& candidate, const std::string& mid);
    // From the viewer's "q": quality 0 high, 1 low, 2 off; height 0 when not given.
    void setWish(const std::string& id, int32_t quality, int32_t height, bool sound);

    void setSoundOffered(bool on);
    bool soundOffered() const { return soundOffered_.load(); }

    void dropAll();
    void reset();
    void removeFailed();
    std::shared_ptr<Peer> findPeer(const std::string& id) const;
    std::shared_ptr<Peer> takePeer(const std::string& id);

    // Settings (under the manager lock).
    void setIceServers(std::vector<rtc::IceServer> servers);
    void setH264Level(uint32_t levelIdc);
    void setAv1Level(std::optional<uint32_t> seqLevelIdx); // none: AV1 not offered
    // Returns true when the availability changed.
    bool setTrackAvailable(TrackId track, bool available);
    bool trackAvailable(TrackId track) const;
    void setTestLoss(const std::string& tabName, double percent, int32_t seconds);

    // Routing and sending.
    void reroute();
    void sendVideo(const EncodedFrames& frames);   // capture thread
    void sendAudio(const uint8_t* data, size_t size, uint64_t timestamp48k); // sound thread

    // Counts and statistics.
    uint64_t listenerCount() const;                 // not failed, wants sound
    std::array<uint64_t, kTrackCount> trackCounts() const; // not failed, by routed track
    uint64_t viewerCount() const;                   // not failed
    std::vector<PeerStats> collectStats();          // GUI thread, once a second

    // What the track policy reads under the manager's lock.
    // Largest screen height of viewers not failed that wish low and are routed to Low.
    int32_t largestLowScreenHeight() const;
    struct TrackCodecView {
        bool seen = false;           // a negotiated, not failed viewer receives or is routed to it
        bool allAcceptAv1 = false;   // every such viewer accepted AV1
        bool allAcceptHigh = false;  // every such viewer accepted an H.264 High profile (96 or 97)
    };
    std::array<TrackCodecView, kTrackCount> codecView() const;
    // Stores a viewer's network cap; true when it changed (the caller reroutes).
    bool setNetworkCap(const std::string& id, int32_t cap);

    // Each tick: every viewer's path estimate gets its track's share of the upload
    // budget as its ceiling, and its pacer the rate that follows from the estimate.
    // Returns, per track, the smallest estimate among the connected viewers receiving
    // it (or about to), 0 when none.
    std::array<uint32_t, kTrackCount> updatePaths(const std::array<uint32_t, kTrackCount>& shareKbps);

private:
    std::shared_ptr<Peer> createPeer(const std::string& id, const std::string& name);
    void closePeer(Peer& peer);
    bool sendSignaling(const std::string& text) const;
    void requestKeyFrame(int32_t track) const;

    // Library callbacks run on the library's threads and may still be running when
    // the manager goes: each enters the gate, which the destructor closes and waits on.
    struct CallbackGate {
        std::shared_mutex mutex;
        bool open = true;
    };
    template <typename F>
    auto guarded(F f) const {
        return [gate = gate_, f = std::move(f)](auto&&... args) {
            std::shared_lock lock(gate->mutex);
            if (gate->open) f(std::forward<decltype(args)>(args)...);
        };
    }

    const IClock& clock_;
    Callbacks callbacks_;
    const std::shared_ptr<CallbackGate> gate_ = std::make_shared<CallbackGate>();

    mutable std::mutex mutex_; // guards the members down to testLoss_
    std::vector<rtc::IceServer> iceServers_;
    uint32_t h264Level_ = 32;
    std::optional<uint32_t> av1Level_;
    std::map<std::string, std::shared_ptr<Peer>> peers_;
    std::array<bool, kTrackCount> trackAvailable_{true, true};
    std::optional<TestLoss> testLoss_;

    std::vector<std::shared_ptr<Peer>> videoScratch_; // capture thread only
    std::vector<std::shared_ptr<Peer>> audioScratch_; // sound thread only
    std::atomic<int64_t> rtpTimeBase_{0};
    std::atomic<bool> soundOffered_{false};
    std::atomic<uint32_t> startKbps_{4000}; // a new viewer's estimate before feedback
    std::unique_ptr<PacingThread> pacingThread_;
};

} // namespace tz
