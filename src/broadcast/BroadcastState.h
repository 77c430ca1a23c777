#pragma once
// Where a transmission stands, as the window, the tray and the main loop see it.
#include <cstdint>

namespace tz {

enum class BroadcastState : int32_t {
    Idle = 0,         // no transmission
    CreatingRoom = 1, // capture and encoders run; the room setup thread creates or joins the room
    Connecting = 2,   // the room is ready; signaling has not yet confirmed this sender
    Live = 3,         // transmitting
    Reconnecting = 4, // the signaling connection was lost; retrying with back-off
};

} // namespace tz
