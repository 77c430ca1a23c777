#pragma once
// The room a transmission asks for, as the controller builds it from the window.
#include <cstdint>
#include <string>

namespace tz {

struct RoomRequest {
    std::string server;   // room service base URL as typed; normalized by start
    std::string name;     // the name viewers see for this sender
    std::string self;     // this run's sender identity (16 characters)
    std::string code;     // room code to join (normalized); empty to create a room
    std::string password; // trimmed, 4 to 64 characters, or empty
    uint32_t soundPid = 0; // process whose sound is offered; 0 for none
};

} // namespace tz
