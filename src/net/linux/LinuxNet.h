#pragma once
// Helpers shared by the Linux HTTP and WebSocket clients.
#include "net/Http.h"

#include <boost/system/error_code.hpp>

#include <string>
#include <string_view>

namespace tz {

// Names under .invalid never resolve (RFC 6761); the clients answer at once instead of
// asking a resolver that may be slow or absent.
inline bool isReservedInvalidName(std::string_view host) {
    if (host.ends_with('.')) host.remove_suffix(1);
    std::string lower(host);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return lower == "invalid" || lower.ends_with(".invalid");
}

// The WinHTTP code that stands for a socket, resolver or TLS error.
uint32_t winHttpCodeFor(const boost::system::error_code& ec);

} // namespace tz
