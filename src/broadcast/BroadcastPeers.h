#pragma once
// The broadcast's view of the viewers' connections: the PeerManager's operations that
// the broadcast drives. The program uses the PeerManager itself (makePeerManagerPeers);
// tests put a scripted stand-in here.
#include "base/Clock.h"
#include "peers/Peer.h"
#include "peers/PeerManager.h"
#include "video/EncoderTypes.h"

#include <rtc/rtc.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tz {

class IBroadcastPeers {
public:
    using Callbacks = PeerManager::Callbacks;
    using TrackCodecView = PeerManager::TrackCodecView;

    virtual ~IBroadcastPeers() = default;

    // Before any viewer exists (the broadcast's constructor).
    virtual void setCallbacks(Callbacks callbacks) = 0;

    // Signaling events (signaling thread).
    virtual void join(const std::string& id, const std::string& name) = 0;
    virtual void leave(const std::string& id) = 0;
    virtual void kick(const std::string& id) = 0;
    virtual void applyAnswer(const std::string& id, const std::string& sdp) = 0;
    virtual void addRemoteCandidate(const std::string& id, const std::string& candidate,
                                    const std::string& mid) = 0;
    virtual void setWish(const std::string& id, int32_t quality, int32_t height, bool sound) = 0;

    virtual void setSoundOffered(bool on) = 0;
    virtual void dropAll() = 0;
    virtual void reset() = 0;
    virtual void removeFailed() = 0;

    virtual void setIceServers(std::vector<rtc::IceServer> servers) = 0;
    virtual void setH264Level(uint32_t levelIdc) = 0;
    virtual void setAv1Level(std::optional<uint32_t> seqLevelIdx) = 0;
    virtual bool setTrackAvailable(TrackId track, bool available) = 0; // true when it changed
    virtual void setTestLoss(const std::string& tabName, double percent, int32_t seconds) = 0;

    virtual void reroute() = 0;
    virtual void sendVideo(const EncodedFrames& frames) = 0;
    virtual void sendAudio(const uint8_t* data, size_t size, uint64_t timestamp48k) = 0;

    virtual uint64_t listenerCount() const = 0;
    virtual std::array<uint64_t, kTrackCount> trackCounts() const = 0;
    virtual uint64_t viewerCount() const = 0;
    virtual std::vector<PeerStats> collectStats() = 0;

    virtual int32_t largestLowScreenHeight() const = 0;
    virtual std::array<TrackCodecView, kTrackCount> codecView() const = 0;
    virtual bool setNetworkCap(const std::string& id, int32_t cap) = 0; // true when it changed

    // The viewers' path estimates under each track's share; per track the smallest
    // among its viewers, 0 when none is known (PeerManager::updatePaths).
    virtual std::array<uint32_t, kTrackCount> updatePaths(const std::array<uint32_t, kTrackCount>& shareKbps) {
        (void)shareKbps;
        return {0, 0};
    }
};

// The real PeerManager behind the interface.
std::unique_ptr<IBroadcastPeers> makePeerManagerPeers(const IClock& clock);

} // namespace tz
