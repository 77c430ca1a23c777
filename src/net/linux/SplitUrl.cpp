// URL splitting with the rules of WinHttpCrackUrl, which the Windows build uses: scheme
// http or https in any case, optional user information (ignored), host, optional port,
// then the path and the extra part ("?" or "#" onwards) kept together as the target.
#include "net/Http.h"

namespace tz {
namespace {

// Compares without regard to ASCII case, independent of the locale; the second argument must
// already be in lower case.
bool schemeIs(std::string_view s, std::string_view lower) {
    if (s.size() != lower.size()) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

} // namespace

std::optional<UrlParts> splitUrl(std::string_view url) {
    size_t sep = url.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    UrlParts parts;
    std::string_view scheme = url.substr(0, sep);
    if (schemeIs(scheme, "https")) parts.secure = true;
    else if (!schemeIs(scheme, "http")) return std::nullopt;
    parts.port = parts.secure ? 443 : 80;

    std::string_view rest = url.substr(sep + 3);
    // Without any of these characters the whole rest is the authority and the target stays empty.
    // The target can also begin with "?" or "#".
    size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    parts.target = end == std::string_view::npos ? std::string() : std::string(rest.substr(end));

    // The last "@" counts, so "a@b@box" gives "box".
    if (size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority = authority.substr(at + 1);

    std::string_view host = authority;
    std::string_view portText;
    bool hasPort = false;
    // The colons inside an IPv6 address must not be taken for the port separator: "[::1]:81" gives
    // host "::1" and port text "81". After the bracket only a port may follow.
    if (authority.starts_with('[')) {
        size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            portText = after.substr(1);
            hasPort = true;
        }
    } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        portText = authority.substr(colon + 1);
        hasPort = true;
    }
    if (host.empty()) return std::nullopt;
    // Refuses spaces and control characters. The cast keeps UTF-8 bytes from 0x80 up, which are
    // negative where char is signed, from being refused as well.
    for (char c : host)
        if (static_cast<unsigned char>(c) <= ' ') return std::nullopt;
    if (hasPort) {
        // A colon with no digits is an error, not the default port. Five digits at most keep value
        // within 99999, so it cannot overflow; 70000 gets this far and fails the range check
        // below.
        if (portText.empty() || portText.size() > 5) return std::nullopt;
        unsigned value = 0;
        for (char c : portText) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + unsigned(c - '0');
        }
        if (value == 0 || value > 65535) return std::nullopt;
        parts.port = uint16_t(value);
    }
    parts.host = std::string(host);
    return parts;
}

} // namespace tz
