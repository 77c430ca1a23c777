/*
 * Checks server addresses, room codes and room keys, finds room links in text and builds the
 * service's URLs. Nearly everything passes through normalizeServerUrl and normalizeRoomCode, so
 * the builders can join parts directly: the base has no trailing slash and the code is upper case.
 * Bad input gives an empty optional.
 */
#include "net/RoomLinks.h"

namespace tz {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
    return s;
}

char asciiUpper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }
char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool isAsciiAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Changes ASCII letters only and keeps the byte length, so an offset found in the lowered text is
// valid in the original. findRoomLink depends on that.
std::string lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = asciiLower(c);
    return out;
}

} // namespace

std::optional<std::string> normalizeServerUrl(std::string_view text) {
    std::string_view s = trimBlanks(text);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    if (s.starts_with("http://") && s.size() > 7) return std::string(s);
    if (s.starts_with("https://") && s.size() > 8) return std::string(s);
    return std::nullopt;
}

// "abc234" gives "ABC234", while "abc230" is refused because of the 0. The result holds only
// letters and digits, so it can go into a URL unescaped.
std::optional<std::string> normalizeRoomCode(std::string_view text) {
    if (text.size() != 6) return std::nullopt;
    std::string code;
    for (char c : text) {
        char u = asciiUpper(c);
        if (kRoomCodeAlphabet.find(u) == std::string_view::npos) return std::nullopt;
        code += u;
    }
    return code;
}

std::optional<std::string> roomCodeFromText(std::string_view text) {
    std::string_view s = trimBlanks(text);
    size_t hash = s.find('#');
    if (hash != std::string_view::npos) {
        s = s.substr(hash + 1);
        size_t amp = s.find('&');
        if (amp != std::string_view::npos) s = s.substr(0, amp);
    }
    return normalizeRoomCode(s);
}

std::optional<RoomLinkMatch> findRoomLink(std::string_view baseUrl, std::string_view text) {
    auto base = normalizeServerUrl(baseUrl);
    if (!base) return std::nullopt;
    const std::string needle = lowered(*base) + "/#";
    const std::string haystack = lowered(text);
    size_t from = 0;
    while (true) {
        size_t at = haystack.find(needle, from);
        if (at == std::string::npos) return std::nullopt;
        size_t codeAt = at + needle.size();
        // Keeps both substr and the look at the following character within the text when a link is
        // cut short at the end.
        if (codeAt + 6 <= text.size()) {
            auto code = normalizeRoomCode(text.substr(codeAt, 6));
            size_t after = codeAt + 6;
            // "#ABC2345" is refused: its first six characters form a code, but the 5 after them
            // shows that it is a longer word.
            if (code && (after == text.size() || !isAsciiAlnum(text[after])))
                return RoomLinkMatch{at, *code};
        }
        // A rejected match doesn't end the search; a valid link may follow later in the text.
        from = at + 1;
    }
}

std::optional<std::string> pickRoomLink(std::string_view serverUrl, std::string_view siteUrl,
                                        std::string_view text) {
    // Checked up front because a link on the site address could otherwise be returned even though
    // the server address is unusable.
    if (!normalizeServerUrl(serverUrl)) return std::nullopt;
    auto onServer = findRoomLink(serverUrl, text);
    std::optional<RoomLinkMatch> onSite;
    if (!siteUrl.empty()) onSite = findRoomLink(siteUrl, text);
    if (onServer && (!onSite || onServer->position <= onSite->position)) return onServer->code;
    if (onSite) return onSite->code;
    return std::nullopt;
}

std::optional<std::string> roomLink(std::string_view serverUrl, std::string_view code) {
    auto base = normalizeServerUrl(serverUrl);
    auto normalized = normalizeRoomCode(code);
    if (!base || !normalized) return std::nullopt;
    return *base + "/#" + *normalized;
}

std::optional<std::string> adminUrl(std::string_view serverUrl) {
    auto base = normalizeServerUrl(serverUrl);
    if (!base) return std::nullopt;
    return *base + "/admin";
}

std::optional<std::string> signalingUrl(std::string_view serverUrl, std::string_view code,
                                        std::string_view token) {
    auto base = normalizeServerUrl(serverUrl);
    auto normalized = normalizeRoomCode(code);
    if (!base || !normalized) return std::nullopt;
    std::string url = base->starts_with("https://") ? "wss://" : "ws://";
    url += base->substr(base->find("://") + 3);
    url += "/ws?code=" + *normalized;
    if (!token.empty()) {
        url += "&token=";
        url += token;
    }
    return url;
}

bool isValidRoomKey(std::string_view key) {
    // 32 bytes are 256 bits; at 6 bits per character that takes 42.67, rounded up to 43. Only the
    // form is checked, not whether the key opens a room.
    if (key.size() != 43) return false;
    for (char c : key)
        if (!isAsciiAlnum(c) && c != '-' && c != '_') return false;
    return true;
}

// An empty result adds no header at all. The CR LF belongs to the line, as httpRequest requires of
// extraHeaders.
std::string roomKeyHeader(std::string_view key) {
    if (key.empty()) return {};
    return "X-Room-Key: " + std::string(key) + "\r\n";
}

} // namespace tz
