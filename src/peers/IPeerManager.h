#pragma once
// The viewers' connections as the broadcast drives them: the settings of each
// transmission, what routing depends on, sending, and the counts and statistics the track
// policy and the window read. The signaling session drives the other half
// (ISignalingPeers). PeerManager implements both; tests put a scripted stand-in in its
// place.
#include "net/SignalingPeers.h"
#include "peers/PeerCallbacks.h"
#include "peers/PeerStats.h"
#include "peers/TrackCodecView.h"
#include "video/EncoderTypes.h"

#include <rtc/configuration.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tz {

// What the broadcast's decisions read of the viewers, taken in one look.
struct ViewerSummary {
    uint64_t viewers = 0;                        // not failed
    uint64_t listeners = 0;                      // not failed, wants sound
    std::array<uint64_t, kTrackCount> onTrack{}; // not failed, by routed track
    // The largest screen of the viewers not failed that wish low and are routed to Low.
    uint32_t largestLowScreenHeight = 0;
    std::array<TrackCodecView, kTrackCount> codecs{};
    // The tracks routed or still sent to viewers not failed that opened their video or
    // said what they wish.
    TrackSet wanted;
};

class IPeerManager {
public:
    virtual ~IPeerManager() = default;

    // Replaces the callbacks; only before any viewer exists.
    virtual void setCallbacks(PeerCallbacks callbacks) = 0;
    // The half the signaling session drives, and where the peers' own signaling messages
    // leave (set only before any viewer exists).
    virtual ISignalingPeers& signalingSide() = 0;
    virtual void setSignaling(ISignalingOut& signaling) = 0;

    // The owner removes a viewer: "kick" goes to the service, then as `leave`.
    virtual void kick(const std::string& id) = 0;

    virtual void setSoundOffered(bool on) = 0;
    virtual void reset() = 0;        // every viewer goes, both tracks available again
    virtual void removeFailed() = 0; // forgets the viewers whose connection failed

    virtual void setIceServers(std::vector<rtc::IceServer> servers) = 0;
    virtual void setH264Level(uint32_t levelIdc) = 0;
    virtual void setAv1Level(std::optional<uint32_t> seqLevelIdx) = 0; // none: AV1 not offered
    virtual void setTestLoss(const std::string& tabName, double percent, int32_t seconds) = 0;
    // What the viewers are routed by besides their wishes; a change routes them anew.
    // True when it changed.
    virtual bool setTrackAvailable(TrackId track, bool available) = 0;
    virtual bool setNetworkCap(const std::string& id, NetworkCap cap) = 0;

    virtual void sendVideo(const EncodedFrames& frames) = 0;                     // capture thread
    virtual void sendAudio(const uint8_t* data, size_t size, uint64_t timestamp48k) = 0; // sound thread

    virtual ViewerSummary summary() const = 0;
    virtual std::vector<PeerStats> collectStats() = 0; // GUI thread, once a second

    // Each tick: every viewer's path estimate gets its track's share of the upload
    // budget as its ceiling, and its pacer the rate that follows from the estimate.
    // Returns, per track, the narrowest path among the connected viewers receiving it
    // (or about to).
    virtual std::array<PathWidth, kTrackCount> updatePaths(const std::array<uint32_t, kTrackCount>& shareKbps) = 0;
};

} // namespace tz
