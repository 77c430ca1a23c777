#pragma once
// What the viewers of one video track can decode, for the track policy's codec choices.

namespace tz {

struct TrackCodecView {
    bool seen = false;           // a negotiated, not failed viewer receives or is routed to it
    bool allAcceptAv1 = false;   // every such viewer accepted AV1
    bool allAcceptHigh = false;  // every such viewer accepted an H.264 High profile (96 or 97)
};

} // namespace tz
