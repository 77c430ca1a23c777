#pragma once
// What the viewers' connections ask of the transmission around them.
#include "video/EncoderTypes.h"

#include <cstdint>
#include <functional>
#include <string>

namespace tz {

// Installed by the broadcast. Any may be empty. They are called without the peer
// manager's lock, often on the WebRTC library's threads.
struct PeerCallbacks {
    std::function<void(TrackId)> keyFrameWanted;      // a viewer needs a key frame of this track
    // Joins, leaves, answers, wishes, routing: what is sent to whom may have changed.
    std::function<void()> viewersChanged;
    // A viewer whose picture has not started yet needs a key frame of this track, at
    // once rather than after the key-frame spacing; keyFrameWanted when unset.
    std::function<void(TrackId)> firstKeyFrameWanted;
    // A viewer's path just fell (transport feedback): an encoder of this track may send
    // no more than this within it. The next tick's track rates take it from there.
    std::function<void(TrackId, uint32_t mediaKbps)> pathNarrowed;
};

} // namespace tz
