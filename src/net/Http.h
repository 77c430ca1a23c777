#pragma once
// One blocking HTTP request to the room service or the site, and the short Portuguese
// texts for network failures. Called from background threads only, never the GUI thread.
// libcurl on Linux, WinHTTP on Windows; both keep the same time-outs, headers, size cap
// and texts.
#include "base/Product.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tz {

// Bodies and WebSocket messages larger than this are refused.
inline constexpr size_t kMaxResponseBytes = 65'536;

// The WinHTTP error codes whose texts the user sees; the Linux transport maps its own
// failures onto them.
inline constexpr uint32_t kNetTimeout = 12002;
inline constexpr uint32_t kNetNameNotResolved = 12007;
inline constexpr uint32_t kNetCannotConnect = 12029;
inline constexpr uint32_t kNetConnectionError = 12030;
inline constexpr uint32_t kNetSecureFailure = 12175;

// Every status the server sends is a result; callers interpret it.
struct HttpResponse {
    uint32_t status = 0;
    std::string body;
};

// A URL split for a request: host (UTF-8, without brackets for an IPv6 address), the
// port of the URL or the scheme's default, path followed by query and fragment. A user
// name or password in the URL is ignored.
struct UrlParts {
    std::string host;
    uint16_t port = 0;
    std::string target;
    bool secure = false;
};

// method: "GET" or "POST". body: UTF-8 JSON or empty; "Content-Type: application/json"
// is sent only with a body. extraHeaders: header lines, each ending in CR LF.
// On failure returns nothing and overwrites error; on success leaves error untouched.
std::optional<HttpResponse> httpRequest(std::string_view method, std::string_view url,
                                        std::string_view body, std::string& error,
                                        std::string_view extraHeaders = {});

std::string netErrorText(uint32_t code);

// http:// and https:// URLs only; nothing when the URL does not split or has no host.
std::optional<UrlParts> splitUrl(std::string_view url);

// ws:// and wss:// URLs, split as their http:// and https:// counterparts.
inline std::optional<UrlParts> splitWebSocketUrl(std::string_view url) {
    if (url.starts_with("wss://")) return splitUrl("https://" + std::string(url.substr(6)));
    if (url.starts_with("ws://")) return splitUrl("http://" + std::string(url.substr(5)));
    return std::nullopt;
}

} // namespace tz
