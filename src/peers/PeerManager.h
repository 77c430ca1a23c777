#pragma once
// The sender's WebRTC connections, one per viewer: offers, answers and candidates,
// the limit of six viewers, each viewer's track by the rule it is given and the switch
// to it at a key frame, the sending of frames and sound, and the per-second statistics.
#include "base/Clock.h"
#include "peers/IPeerManager.h"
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

class PeerManager final : public IPeerManager, public ISignalingPeers {
public:
    static constexpr size_t kMaxPeers = 6;

    struct TestLoss {
        std::string tabName;
        double percent = 0;
        int32_t seconds = 0;
    };

    // `route` is the rule that gives each viewer its track.
    explicit PeerManager(RouteRule route, PeerCallbacks callbacks = {}, const IClock& clock = systemClock());
    ~PeerManager() override;
    PeerManager(const PeerManager&) = delete;
    PeerManager& operator=(const PeerManager&) = delete;

    void setCallbacks(PeerCallbacks callbacks) override;
    ISignalingPeers& signalingSide() override { return *this; }
    void setSignaling(ISignalingOut& signaling) override { signaling_ = &signaling; }

    // Signaling events (signaling thread).
    void join(const std::string& id, const std::string& name) override;
    void leave(const std::string& id) override;
    void kick(const std::string& id) override;
    void applyAnswer(const std::string& id, const std::string& sdp) override;
    void addRemoteCandidate(const std::string& id, const std::string& candidate, const std::string& mid) override;
    void setWish(const std::string& id, ViewerQuality quality, int height, bool sound) override;

    void setSoundOffered(bool on) override;
    bool soundOffered() const { return soundOffered_.load(); }

    void dropAll() override;
    void reset() override;
    void removeFailed() override;
    std::shared_ptr<Peer> findPeer(const std::string& id) const;
    std::shared_ptr<Peer> takePeer(const std::string& id);

    // Settings (under the manager lock).
    void setIceServers(std::vector<rtc::IceServer> servers) override;
    void setH264Level(uint32_t levelIdc) override;
    void setAv1Level(std::optional<uint32_t> seqLevelIdx) override;
    void setTestLoss(const std::string& tabName, double percent, int32_t seconds) override;

    // Routing: every viewer's track by the rule, anew on each change of what it depends on.
    bool setTrackAvailable(TrackId track, bool available) override;
    bool trackAvailable(TrackId track) const;
    bool setNetworkCap(const std::string& id, NetworkCap cap) override;
    void reroute();

    void sendVideo(const EncodedFrames& frames) override;
    void sendAudio(const uint8_t* data, size_t size, uint64_t timestamp48k) override;

    // Counts and statistics.
    ViewerSummary summary() const override;
    std::vector<PeerStats> collectStats() override;

    std::array<PathWidth, kTrackCount> updatePaths(const std::array<uint32_t, kTrackCount>& shareKbps) override;

private:
    // What a new peer takes from the settings, copied under the manager lock.
    struct OfferSettings {
        rtc::Configuration config; // the ICE servers; every other setting the library's
        uint32_t h264Level = 32;
        std::optional<uint32_t> av1Level;
        std::optional<TestLoss> loss; // only for a viewer whose name is the test's tab name
    };
    OfferSettings offerSettingsFor(const std::string& name) const;

    // The steps of a new peer, in order.
    std::shared_ptr<Peer> createPeer(const std::string& id, const std::string& name);
    static rtc::Description::Video videoDescription(uint32_t ssrc, uint32_t h264Level,
                                                    std::optional<uint32_t> av1Level);
    static rtc::Description::Audio audioDescription(uint32_t ssrc);
    void buildVideoChain(const std::shared_ptr<Peer>& peer, uint32_t ssrc, const std::optional<TestLoss>& loss);
    void buildAudioChain(Peer& peer, uint32_t ssrc, const std::optional<TestLoss>& loss);
    void installCallbacks(const std::shared_ptr<Peer>& peer);

    // What the library's callbacks do (its threads).
    static void onConnectionState(Peer& peer, rtc::PeerConnection::State state);
    void onVideoOpen(Peer& peer);
    void onPictureLoss(Peer& peer);
    void onPathFell(Peer& peer, const RateEstimator::Snapshot& path);
    void onPathDrained(Peer& peer, const RateEstimator::Snapshot& path);

    void closePeer(Peer& peer);
    bool sendSignaling(const std::string& text) const;
    void requestKeyFrame(std::optional<TrackId> track) const;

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
    // A callback for one peer: it holds the peer weakly and does nothing once the peer
    // is gone or closed.
    template <typename F>
    static auto whileActive(const std::shared_ptr<Peer>& peer, F f) {
        return [weak = std::weak_ptr<Peer>(peer), f = std::move(f)](auto&&... args) {
            auto p = weak.lock();
            if (p && p->active) f(*p, std::forward<decltype(args)>(args)...);
        };
    }

    const IClock& clock_;
    const RouteRule route_;
    PeerCallbacks callbacks_;
    ISignalingOut* signaling_ = nullptr;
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
