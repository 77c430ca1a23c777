#pragma once
// One viewer's measurements of the last second, as the statistics pass hands them out.
#include "congestion/PathChange.h"
#include "net/SignalingMessages.h"
#include "peers/Routing.h"
#include "video/EncoderTypes.h"

#include <cstdint>
#include <optional>
#include <string>

namespace tz {

// The narrowest path of a track's viewers: the smallest estimate, and the smallest rate an
// encoder may send within one (what headers and resends leave of it); 0 when none is known.
struct PathWidth {
    uint32_t kbps = 0;
    uint32_t mediaKbps = 0;
    bool operator==(const PathWidth&) const = default;
};

// Where a viewer's connection stands.
enum class PeerState : uint8_t {
    Connecting = 0,
    Connected = 1, // at least once
    Failed = 2,
};

struct PeerStats {
    std::string id;
    std::string name;
    PeerState state = PeerState::Connecting;
    bool viaTurn = false;
    std::optional<ViewerQuality> wish; // none before its first "q"
    NetworkCap networkCap = NetworkCap::None;
    std::optional<TrackId> routedTrack;
    std::optional<TrackId> sendingTrack;
    double videoKbps = 0;
    double audioKbps = 0;
    bool wantsSound = false;
    std::optional<double> nackLossPercent;
    bool nackLossFresh = false;
    std::optional<double> reportLossPercent;
    std::optional<double> rembKbps;
    std::optional<double> rttMs;
    // The path estimate, why it last moved, the pacing rate and the longest wait in
    // the pacer (absent before the connection sends).
    std::optional<uint32_t> pathKbps;
    PathChange pathChange = PathChange::Start;
    uint32_t pacingKbps = 0;
    int64_t pacingWaitMs = 0;
};

} // namespace tz
