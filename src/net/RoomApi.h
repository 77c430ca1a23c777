#pragma once
// The room service's HTTP side: create a room, unlock a password room, fetch the ICE
// servers, and the room setup that Broadcast::start runs on a thread of its own.
// Every call blocks (up to the transport's time-outs); never call them on the GUI thread.
#include "net/Http.h"

#include <rtc/configuration.hpp>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tz {

struct RoomInfo {
    std::string code;
    std::string ownerToken; // non-empty only when this sender created the room
    int64_t expiresAt = 0;  // as the service sent it at creation, else 0
    std::string key;        // the room key of a password room, else empty
    bool locked = false;
};

struct RoomSetupResult {
    bool ready = false;
    std::optional<RoomInfo> room; // absent on failure
    std::vector<rtc::IceServer> iceServers;
    std::string error;          // for the user; empty on success
    bool needsPassword = false; // the failure means a password is missing or wrong
};

// Text for a status the caller did not expect.
std::string httpStatusText(const HttpResponse& response);

// POST /api/rooms. Fails with the transport's text, httpStatusText, or the texts for an
// incompatible server or one that ignored the password.
std::optional<RoomInfo> createRoom(std::string_view serverUrl, std::string_view password,
                                   std::string& error);

// POST /api/rooms/unlock: the room key (empty when the service gives none).
// passwordProblem is set for a wrong password and for too many attempts.
std::optional<std::string> unlockRoom(std::string_view serverUrl, std::string_view code,
                                      std::string_view password, std::string& error,
                                      bool& passwordProblem);

// GET /api/ice?code=: STUN servers and TURN over UDP, in the document's order.
// needsPassword is set when the service wants the room key.
std::optional<std::vector<rtc::IceServer>> fetchIceServers(std::string_view serverUrl,
                                                           std::string_view code,
                                                           std::string_view key,
                                                           std::string& error,
                                                           bool& needsPassword);

// Joins the room with the given (already normalized) code, or creates one when the
// code is empty; then fetches the ICE servers. The result has ready set.
RoomSetupResult runRoomSetup(std::string_view serverUrl, std::string_view joinCode,
                             std::string_view password);

// The same, posting the result into the broadcast's slot under its room-setup lock.
void runRoomSetup(std::string_view serverUrl, std::string_view joinCode, std::string_view password,
                  std::mutex& lock, RoomSetupResult& slot);

} // namespace tz
