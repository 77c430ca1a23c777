#pragma once
// The signaling messages: one compact JSON object per WebSocket text message, typed by
// its "t" field, keys in alphabetical order.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tz {

// The signaling protocol version this sender speaks.
inline constexpr int kSignalingProtocolVersion = 2;

// A viewer's wish for this sender's video, in the order the protocol numbers them.
enum class ViewerQuality : int { High = 0, Low = 1, Off = 2 };

// Why the room ended for this sender; 0 means none. The values are the pending room
// event that the broadcast takes on its tick.
enum class RoomEndReason : int {
    None = 0,
    ClosedByOwner = 1,    // "closed", by not "admin" (owner or the 24-hour limit)
    ClosedByAdmin = 2,    // "closed", by "admin"
    KickedByOwner = 3,    // "kicked", by not "admin"
    KickedByAdmin = 4,    // "kicked", by "admin"
    RoomFull = 5,         // "full": six people already transmit through the app
    PublishersFull = 6,   // "pubfull": six screens already transmitted
    ProtocolMismatch = 7, // "welcome" whose v is not 2
    Locked = 8,           // "locked": the room wants its password again
};

// Messages from the sender.
std::string helloMessage(std::string_view name, std::string_view selfId, std::string_view roomKey);
std::string publishMessage();
std::string pingMessage();
std::string offerMessage(std::string_view to, std::string_view sdp);
// cand: the attribute value beginning "candidate:"; an empty mid is sent as "0".
std::string candidateMessage(std::string_view to, std::string_view cand, std::string_view mid);
std::string audMessage(std::string_view to, bool on);
std::string kickMessage(std::string_view to);
std::string endMessage();

// What the room's messages to the sender mean. routeSignalingMessage calls exactly one
// of these, or one of the viewers' side (ISignalingPeers), for a recognised message whose
// conditions hold, none otherwise.
class ISignalingEvents {
public:
    virtual ~ISignalingEvents() = default;
    // "welcome" with a non-empty id; version is empty unless v is a JSON integer.
    virtual void welcome(const std::string& id, bool owner, std::optional<int64_t> version) = 0;
    virtual void publisherPresent(const std::string& id, const std::string& name) = 0; // "pub"
    virtual void publisherLeft(const std::string& id) = 0;                             // "unpub"
    virtual void roomEnded(RoomEndReason reason) = 0; // closed, kicked, full, pubfull, locked
    virtual void pong() = 0;
};

class ISignalingPeers;

// Parses one received text and calls the matching event: the room's to `room`, the
// viewers' ("joined", "left", "answer", "cand", "q") straight to `peers`. Returns false
// for anything dropped: not an object, an unknown or empty "t", or a failed condition.
bool routeSignalingMessage(std::string_view text, ISignalingEvents& room, ISignalingPeers& peers);

} // namespace tz
