#pragma once
// The platform's side of httpRequest (Http.cpp has the rules both platforms share):
// libcurl on Linux, WinHTTP on Windows.
#include "net/Http.h"

#include <optional>
#include <string>
#include <string_view>

namespace tz {

inline constexpr const char* kInvalidServerUrlText = "endereço do servidor inválido";
inline constexpr const char* kResponseTooLargeText = "resposta do servidor grande demais";

struct HttpRequest {
    std::string_view method; // "GET" or "POST"
    UrlParts url;
    std::string_view headers; // header lines, each ending in CR LF
    std::string_view body;
};

// Sends one request with the user agent and time-outs of the platform's transport and
// reads a body of at most kMaxResponseBytes. On failure returns nothing and sets error
// (the transport's text, kInvalidServerUrlText or kResponseTooLargeText).
std::optional<HttpResponse> sendHttpRequest(const HttpRequest& request, std::string& error);

} // namespace tz
