/*
 * Builds the texts sent to the room service and turns each received text into at most one call on
 * the room's or the viewers' interface. The builders fill a JSON object and serialize it through
 * compactJson, which settles the key order, so the order of assignments here does not matter.
 * Routing checks the required fields before it calls out, so handlers never get an empty id, SDP
 * or candidate. Nothing is kept between calls, and handlers run on the caller's thread before
 * routing returns.
 */
#include "net/SignalingMessages.h"

#include "net/Json.h"
#include "net/SignalingPeers.h"

namespace tz {
namespace {

// For messages that carry nothing but their type, such as {"t":"ping"}.
std::string typed(const char* t) {
    nlohmann::json j;
    j["t"] = t;
    return compactJson(j);
}

// Missing fields, strings and fractions give nothing; even 2.0 is a floating-point value to the
// parser and does not count as 2.
std::optional<int64_t> jsonInteger(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    // Must come before the is_number_integer check, which is also true for unsigned values. Read
    // as int64_t, 9223372036854775808 would turn negative; here it is capped at INT64_MAX.
    if (it->is_number_unsigned()) {
        uint64_t v = it->get<uint64_t>();
        if (v > uint64_t(INT64_MAX)) return INT64_MAX;
        return int64_t(v);
    }
    if (it->is_number_integer()) return it->get<int64_t>();
    return std::nullopt;
}

} // namespace

std::string helloMessage(std::string_view name, std::string_view selfId, std::string_view roomKey) {
    nlohmann::json j;
    j["t"] = "hello";
    j["v"] = kSignalingProtocolVersion;
    j["kind"] = "exe";
    j["name"] = std::string(name);
    // An empty id or key is left out, not sent as "". With neither, the name "Ana" gives
    // {"kind":"exe","name":"Ana","t":"hello","v":2}.
    if (!selfId.empty()) j["self"] = std::string(selfId);
    if (!roomKey.empty()) j["key"] = std::string(roomKey);
    return compactJson(j);
}

std::string publishMessage() { return typed("publish"); }
std::string pingMessage() { return typed("ping"); }
std::string endMessage() { return typed("end"); }

std::string offerMessage(std::string_view to, std::string_view sdp) {
    nlohmann::json j;
    j["t"] = "offer";
    j["to"] = std::string(to);
    j["sdp"] = std::string(sdp);
    return compactJson(j);
}

std::string candidateMessage(std::string_view to, std::string_view cand, std::string_view mid) {
    nlohmann::json j;
    j["t"] = "cand";
    j["to"] = std::string(to);
    j["cand"] = std::string(cand);
    j["mid"] = mid.empty() ? std::string("0") : std::string(mid);
    return compactJson(j);
}

std::string audMessage(std::string_view to, bool on) {
    nlohmann::json j;
    j["t"] = "aud";
    j["to"] = std::string(to);
    j["on"] = on;
    return compactJson(j);
}

std::string kickMessage(std::string_view to) {
    nlohmann::json j;
    j["t"] = "kick";
    j["to"] = std::string(to);
    return compactJson(j);
}

// Text that does not parse arrives here as an empty object, so its type is empty and it falls
// through to the final else like an unknown type.
bool routeSignalingMessage(std::string_view text, ISignalingEvents& room, ISignalingPeers& peers) {
    const nlohmann::json m = parseJsonObject(text);
    const std::string t = jsonString(m, "t");
    if (t == "welcome") {
        const std::string id = jsonString(m, "id");
        if (id.empty()) return false;
        // The version goes on unchecked, even when absent; judging it is left to the receiver of
        // the event.
        room.welcome(id, jsonTrue(m, "owner"), jsonInteger(m, "v"));
    } else if (t == "joined" || t == "pub") {
        const std::string id = jsonString(m, "id");
        if (id.empty()) return false;
        // Only the id is required; a missing name is passed on as an empty string.
        if (t == "joined") peers.join(id, jsonString(m, "name"));
        else room.publisherPresent(id, jsonString(m, "name"));
    } else if (t == "left" || t == "unpub") {
        const std::string id = jsonString(m, "id");
        if (id.empty()) return false;
        if (t == "left") peers.leave(id);
        else room.publisherLeft(id);
    } else if (t == "answer") {
        const std::string from = jsonString(m, "from");
        const std::string sdp = jsonString(m, "sdp");
        if (from.empty() || sdp.empty()) return false;
        peers.applyAnswer(from, sdp);
    } else if (t == "cand") {
        const std::string from = jsonString(m, "from");
        const std::string cand = jsonString(m, "cand");
        if (from.empty() || cand.empty()) return false;
        peers.addRemoteCandidate(from, cand, jsonString(m, "mid"));
    } else if (t == "q") {
        const std::string from = jsonString(m, "from");
        const std::string q = jsonString(m, "q");
        ViewerQuality quality;
        if (q == "high") quality = ViewerQuality::High;
        else if (q == "low") quality = ViewerQuality::Low;
        else if (q == "off") quality = ViewerQuality::Off;
        else return false;
        if (from.empty()) return false;
        auto h = jsonInteger(m, "h");
        // A missing or out-of-range height becomes 0 and the wish still counts: 1080 stays 1080,
        // 5000 gives 0. The range check comes before the narrowing to int, so a huge number cannot
        // wrap into a plausible height.
        int height = (h && *h >= 1 && *h <= 4320) ? int(*h) : 0;
        peers.setWish(from, quality, height, jsonTrue(m, "a"));
    } else if (t == "closed") {
        // Anything but "admin", including a missing "by", counts as the owner; the same holds for
        // "kicked" below.
        room.roomEnded(jsonString(m, "by") == "admin" ? RoomEndReason::ClosedByAdmin
                                                        : RoomEndReason::ClosedByOwner);
    } else if (t == "kicked") {
        room.roomEnded(jsonString(m, "by") == "admin" ? RoomEndReason::KickedByAdmin
                                                        : RoomEndReason::KickedByOwner);
    } else if (t == "full") {
        room.roomEnded(RoomEndReason::RoomFull);
    } else if (t == "pubfull") {
        room.roomEnded(RoomEndReason::PublishersFull);
    } else if (t == "locked") {
        room.roomEnded(RoomEndReason::Locked);
    } else if (t == "pong") {
        room.pong();
    } else {
        return false;
    }
    return true;
}

} // namespace tz
