/*
 * Builds the codec and header-extension attributes of an SDP offer and reads from the answer what
 * the other side kept of them. The builders only format text. The readers walk the answer line by
 * line through a shared helper and look at its first video section alone, except for the summary,
 * which covers the whole text. The candidate filter has its own loop because it must keep the line
 * endings. Nothing is stored between calls, so they need no particular order.
 */
#include "peers/OfferCodecs.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace tz {

namespace {

// Calls f(line) for each line, without its CR LF or LF.
template <typename F>
void forEachLine(std::string_view text, F&& f) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        // A last line without a line feed is still delivered; text that ends in one yields no
        // extra empty line.
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // The callback returns false to end the walk early.
        if (!f(line)) return;
        pos = end + 1;
    }
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The whole field must be a number that fits an int: "96" gives 96, while "96x", an empty field or
// an overflow gives nullopt.
std::optional<int> parseInt(std::string_view field) {
    int value = 0;
    const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
    if (ec != std::errc() || end != field.data() + field.size() || field.empty()) return std::nullopt;
    return value;
}

} // namespace

std::string h264Fmtp(std::string_view profilePrefix, uint32_t level) {
    // The level is written as two hex digits after the prefix: "42e0" with level 31 gives
    // profile-level-id=42e01f.
    return fmt::format("profile-level-id={}{:02x};packetization-mode=1;level-asymmetry-allowed=1", profilePrefix,
                       level);
}

std::string av1Fmtp(uint32_t level) { return fmt::format("profile=0;level-idx={};tier=0", level); }

std::string_view h264ProfilePrefix(int payloadType) {
    for (const H264Offer& o : kH264Offers)
        if (o.payloadType == payloadType) return o.profilePrefix;
    return "?";
}

std::string answerSummary(std::string_view sdp) {
    std::string out;
    forEachLine(sdp, [&](std::string_view line) {
        if (startsWith(line, "m=video") || startsWith(line, "m=audio") || startsWith(line, "a=rtpmap:") ||
            startsWith(line, "a=fmtp")) {
            if (!out.empty()) out += " | ";
            out += line;
        }
        return true;
    });
    return out;
}

// Keeps the answer's order, on which chooseH264PayloadType relies. "m=video 9 UDP/TLS/RTP/SAVPF 96
// 45" gives {96, 45}: field 0 is the port, field 1 the protocol, and the types start at field 2.
std::vector<int> answerVideoPayloadTypes(std::string_view sdp) {
    std::vector<int> types;
    forEachLine(sdp, [&](std::string_view line) {
        if (!startsWith(line, "m=video ")) return true;
        std::string_view rest = line.substr(8);
        size_t index = 0;
        bool portZero = false;
        while (true) {
            const size_t space = rest.find(' ');
            const std::string_view field = rest.substr(0, space);
            if (index == 0) {
                // Port 0 means that the answer rejected the video, so no types are returned even
                // if some are listed.
                portZero = field == "0";
                if (portZero) break;
            } else if (index >= 2) {
                if (auto v = parseInt(field)) types.push_back(*v);
            }
            ++index;
            if (space == std::string_view::npos) break;
            rest.remove_prefix(space + 1);
        }
        return false; // only the first video line counts
    });
    return types;
}

std::string playoutDelayExtmap() {
    return fmt::format("extmap:{} {}", kPlayoutDelayExtensionId, kPlayoutDelayUri);
}

std::string absSendTimeExtmap() {
    return fmt::format("extmap:{} {}", kAbsSendTimeExtensionId, kAbsSendTimeUri);
}

std::string transportCcExtmap() {
    return fmt::format("extmap:{} {}", kTransportCcExtensionId, kTransportCcUri);
}

// True only if id and URI match on the same line; an extension kept under another number does not
// count.
bool answerVideoKeepsExtension(std::string_view sdp, int id, std::string_view uri) {
    bool inVideo = false, seenVideo = false, kept = false;
    forEachLine(sdp, [&](std::string_view line) {
        if (startsWith(line, "m=")) {
            if (seenVideo) return false; // only the first video section counts
            inVideo = startsWith(line, "m=video ");
            seenVideo = inVideo;
            return true;
        }
        if (!inVideo || !startsWith(line, "a=extmap:")) return true;
        std::string_view rest = line.substr(9);
        const size_t space = rest.find(' ');
        if (space == std::string_view::npos) return true;
        std::string_view idField = rest.substr(0, space);
        // The id may carry a direction, as in "3/recvonly"; only the number before the slash is
        // compared.
        idField = idField.substr(0, idField.find('/'));
        std::string_view rest2 = rest.substr(space + 1);
        rest2 = rest2.substr(0, rest2.find(' ')); // extension attributes may follow
        if (parseInt(idField) == id && rest2 == uri) kept = true;
        return !kept;
    });
    return kept;
}

std::string keepFirstCandidates(std::string_view sdp, size_t limit, size_t& found) {
    std::string kept;
    kept.reserve(sdp.size());
    found = 0;
    size_t start = 0;
    while (start < sdp.size()) {
        size_t end = sdp.find('\n', start);
        end = end == std::string_view::npos ? sdp.size() : end + 1; // the line with its ending
        const std::string_view line = sdp.substr(start, end - start);
        // The order of the two tests matters: found rises only on candidate lines, and goes on
        // counting past the limit. With limit 2 and five candidates, the first two are kept and
        // found ends at 5.
        if (!startsWith(line, "a=candidate:") || ++found <= limit) kept.append(line);
        start = end;
    }
    return kept;
}

// The first 96 or 97 in the list wins, even when the baseline type stands before it. Baseline is
// used only if neither is present, and without any of the three the result is empty.
std::optional<int> chooseH264PayloadType(const std::vector<int>& payloadTypes) {
    std::optional<int> fallback;
    for (int pt : payloadTypes) {
        if (pt == 96 || pt == 97) return pt;
        if (pt == kH264BaselinePayloadType && !fallback) fallback = pt;
    }
    return fallback;
}

} // namespace tz
