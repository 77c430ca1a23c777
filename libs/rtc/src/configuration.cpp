/*
 * Builds ICE server entries, either from a STUN or TURN URL or from ready-made parts. The URL
 * constructor cuts the text from the outside in: scheme, query, user info, then host and port, and
 * finally picks the relay type from the scheme and the query. The order matters, because each cut
 * removes separators that would confuse the next one. Any part that does not fit throws
 * std::invalid_argument.
 */
#include "rtc/configuration.hpp"

#include <stdexcept>
#include <string_view>

namespace rtc {
namespace {

// Folds only A to Z, so the result does not depend on the locale.
string lowerAscii(std::string_view s) {
    string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

[[noreturn]] void invalid(const string& url, const char* why) {
    throw std::invalid_argument("Invalid ICE server URL \"" + url + "\": " + why);
}

// Returns -1 for anything but a hex digit; percentDecode relies on the sign to reject bad escapes.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// User names and passwords may carry percent-encoded characters (RFC 3986).
string percentDecode(std::string_view s, const string& url) {
    string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        // Both digits must lie inside the text, so a trailing "%4" is rejected. "%40" gives 4 * 16
        // + 0 = 64, the character "@".
        if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0)
            invalid(url, "bad percent encoding");
        out += char(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
        i += 2;
    }
    return out;
}

uint16_t parsePort(std::string_view s, const string& url) {
    // Five digits at most keep value at 99999 or below, so the sum cannot overflow before the
    // range check.
    if (s.empty() || s.size() > 5) invalid(url, "bad port");
    unsigned value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') invalid(url, "bad port");
        value = value * 10 + unsigned(c - '0');
    }
    if (value == 0 || value > 65535) invalid(url, "bad port");
    return uint16_t(value);
}

} // namespace

// stun:host[:port], stuns:host[:port] (RFC 7064) and
// turn[s]:[user:pass@]host[:port][?transport=udp|tcp] (RFC 7065).
IceServer::IceServer(const string& url) {
    size_t colon = url.find(':');
    if (colon == string::npos) invalid(url, "no scheme");
    const string scheme = lowerAscii(std::string_view(url).substr(0, colon));
    bool secure = false;
    if (scheme == "stun" || scheme == "stuns") {
        type = Type::Stun;
        secure = scheme == "stuns";
    } else if (scheme == "turn" || scheme == "turns") {
        type = Type::Turn;
        secure = scheme == "turns";
    } else {
        invalid(url, "unknown scheme");
    }

    std::string_view rest = std::string_view(url).substr(colon + 1);
    // Tolerate the "//" that some services write although the URIs have none.
    if (rest.starts_with("//")) rest.remove_prefix(2);

    std::string_view query;
    if (size_t q = rest.find('?'); q != std::string_view::npos) {
        query = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }

    // The last "@" ends the user info, so an earlier one stays in the password. Splitting comes
    // before decoding, so "%3A" in a user name yields a colon without ending the name.
    if (size_t at = rest.rfind('@'); at != std::string_view::npos) {
        std::string_view userInfo = rest.substr(0, at);
        rest = rest.substr(at + 1);
        size_t sep = userInfo.find(':');
        username = percentDecode(userInfo.substr(0, sep), url);
        if (sep != std::string_view::npos) password = percentDecode(userInfo.substr(sep + 1), url);
    }

    std::string_view host = rest;
    std::string_view portText;
    // An IPv6 address contains colons itself, so its port is looked for only after the bracket.
    // "[A]:5000" gives host "A" and port text "5000".
    if (rest.starts_with('[')) {
        size_t close = rest.find(']');
        if (close == std::string_view::npos) invalid(url, "unterminated IPv6 address");
        host = rest.substr(1, close - 1);
        std::string_view after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') invalid(url, "bad host");
            portText = after.substr(1);
            if (portText.empty()) invalid(url, "bad port");
        }
    } else if (size_t p = rest.find(':'); p != std::string_view::npos) {
        host = rest.substr(0, p);
        portText = rest.substr(p + 1);
        // A colon with nothing after it is an error, which leaves empty portText to mean that no
        // port was given.
        if (portText.empty()) invalid(url, "bad port");
    }
    if (host.empty()) invalid(url, "no host");
    for (char c : host)
        if (c == '/' || c == ' ' || c == '@' || c == '\t' || c == '\r' || c == '\n')
            invalid(url, "bad host");
    hostname = string(host);
    port = portText.empty() ? uint16_t(secure ? 5349 : 3478) : parsePort(portText, url);

    // The scheme sets the default. For TURN, "transport=tcp" changes it to TurnTcp, but with
    // "turns" it stays TurnTls.
    relayType = secure ? RelayType::TurnTls : RelayType::TurnUdp;
    if (!query.empty()) {
        if (type != Type::Turn) invalid(url, "parameters on a STUN URL");
        // The query must be exactly one known parameter; two joined by "&" are rejected.
        const string param = lowerAscii(query);
        if (param == "transport=udp") {
            if (secure) invalid(url, "TLS over UDP is not supported");
            relayType = RelayType::TurnUdp;
        } else if (param == "transport=tcp") {
            relayType = secure ? RelayType::TurnTls : RelayType::TurnTcp;
        } else {
            invalid(url, "unknown parameter");
        }
    }
}

// Takes the parts as they are; the host and port checks of the URL constructor do not run here.
IceServer::IceServer(string hostname_, uint16_t port_)
    : hostname(std::move(hostname_)), port(port_), type(Type::Stun) {}

IceServer::IceServer(string hostname_, uint16_t port_, string username_, string password_,
                     RelayType relayType_)
    : hostname(std::move(hostname_)), port(port_), type(Type::Turn),
      username(std::move(username_)), password(std::move(password_)), relayType(relayType_) {}

} // namespace rtc
