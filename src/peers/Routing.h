#pragma once
// What decides the track a viewer receives. The rule itself is the broadcast's track
// policy (routeViewer); the peer manager applies it to every viewer on each change.
#include "net/SignalingMessages.h"
#include "video/EncoderTypes.h"

#include <array>
#include <cstdint>
#include <optional>

namespace tz {

// Why a viewer is held to the low track whatever it wishes.
enum class NetworkCap : uint8_t {
    None = 0,
    Turn = 1, // its route goes through a TURN relay
    Loss = 2, // its network loses packets
    Path = 3, // its path carries far less than the others'
};

struct RouteInputs {
    std::optional<ViewerQuality> wish; // none before the viewer's first "q"
    NetworkCap cap = NetworkCap::None;
    std::array<bool, kTrackCount> available{true, true}; // a track whose encoder failed is not
};

// A pure rule: the same inputs always give the same track (none: nothing is sent).
using RouteRule = std::optional<TrackId> (*)(const RouteInputs&);

} // namespace tz
