#pragma once

namespace tz {

// Why a viewer's path estimate last moved (RateEstimator).
enum class PathChange {
    Start,   // nothing learnt yet
    Loss,    // dropped on loss
    Queue,   // dropped on a growing round trip
    Remb,    // capped by the browser's estimate
    Probe,   // growing
    Hold,    // loss between 2 and 10 %: neither up nor down
    Ceiling, // at the ceiling
    Measured, // a frame's packets measured the path (transport feedback)
};

} // namespace tz
