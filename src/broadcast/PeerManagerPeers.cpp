/*
 * Passes the broadcast's calls about viewers' connections straight to one owned PeerManager, on
 * the calling thread. It adds no lock, queue or state, so the rules on threads and order are the
 * manager's own. The broadcast installs its callbacks first, before any viewer joins.
 */
#include "broadcast/BroadcastPeers.h"

namespace tz {

namespace {

class PeerManagerPeers final : public IBroadcastPeers {
public:
    // The manager starts with empty callbacks; the real ones arrive later through setCallbacks.
    explicit PeerManagerPeers(const IClock& clock) : manager_({}, clock) {}

    void setCallbacks(Callbacks callbacks) override { manager_.setCallbacks(std::move(callbacks)); }
    void join(const std::string& id, const std::string& name) override { manager_.join(id, name); }
    void leave(const std::string& id) override { manager_.leave(id); }
    void kick(const std::string& id) override { manager_.kick(id); }
    void applyAnswer(const std::string& id, const std::string& sdp) override {
        manager_.applyAnswer(id, sdp);
    }
    void addRemoteCandidate(const std::string& id, const std::string& candidate,
                            const std::string& mid) override {
        manager_.addRemoteCandidate(id, candidate, mid);
    }
    void setWish(const std::string& id, int32_t quality, int32_t height, bool sound) override {
        manager_.setWish(id, quality, height, sound);
    }
    void setSoundOffered(bool on) override { manager_.setSoundOffered(on); }
    void dropAll() override { manager_.dropAll(); }
    void reset() override { manager_.reset(); }
    void removeFailed() override { manager_.removeFailed(); }
    // The one operation the interface does not leave pure: without this override the code would
    // still build, and the default would report 0, no known path, for both tracks.
    std::array<uint32_t, kTrackCount> updatePaths(const std::array<uint32_t, kTrackCount>& shareKbps) override {
        return manager_.updatePaths(shareKbps);
    }
    void setIceServers(std::vector<rtc::IceServer> servers) override {
        manager_.setIceServers(std::move(servers));
    }
    void setH264Level(uint32_t levelIdc) override { manager_.setH264Level(levelIdc); }
    void setAv1Level(std::optional<uint32_t> seqLevelIdx) override {
        manager_.setAv1Level(seqLevelIdx);
    }
    bool setTrackAvailable(TrackId track, bool available) override {
        return manager_.setTrackAvailable(track, available);
    }
    void setTestLoss(const std::string& tabName, double percent, int32_t seconds) override {
        manager_.setTestLoss(tabName, percent, seconds);
    }
    void reroute() override { manager_.reroute(); }
    void sendVideo(const EncodedFrames& frames) override { manager_.sendVideo(frames); }
    // The sound data is neither copied nor checked here, so the buffer must stay valid at least
    // until the call returns.
    void sendAudio(const uint8_t* data, size_t size, uint64_t timestamp48k) override {
        manager_.sendAudio(data, size, timestamp48k);
    }
    uint64_t listenerCount() const override { return manager_.listenerCount(); }
    std::array<uint64_t, kTrackCount> trackCounts() const override { return manager_.trackCounts(); }
    uint64_t viewerCount() const override { return manager_.viewerCount(); }
    std::vector<PeerStats> collectStats() override { return manager_.collectStats(); }
    int32_t largestLowScreenHeight() const override { return manager_.largestLowScreenHeight(); }
    std::array<TrackCodecView, kTrackCount> codecView() const override { return manager_.codecView(); }
    bool setNetworkCap(const std::string& id, int32_t cap) override {
        return manager_.setNetworkCap(id, cap);
    }

private:
    // Held by value, so it is destroyed with the adapter, at the moment the owner of the interface
    // pointer lets go.
    PeerManager manager_;
};

} // namespace

// The class is local to this translation unit, so code elsewhere gets one only through this
// function. The caller owns the result.
std::unique_ptr<IBroadcastPeers> makePeerManagerPeers(const IClock& clock) {
    return std::make_unique<PeerManagerPeers>(clock);
}

} // namespace tz
