/*
 * Checks the URL and builds the headers for one HTTP request before passing it to the transport,
 * and turns network error codes into Portuguese messages for the user.
 */
#include "net/Http.h"

#include "net/HttpTransport.h"

#include <fmt/format.h>

namespace tz {

std::optional<HttpResponse> httpRequest(std::string_view method, std::string_view url,
                                        std::string_view body, std::string& error,
                                        std::string_view extraHeaders) {
    auto parts = splitUrl(url);
    if (!parts) {
        error = kInvalidServerUrlText;
        return std::nullopt;
    }
    // Any non-empty body is announced as JSON.
    std::string headers = body.empty() ? "" : "Content-Type: application/json\r\n";
    // Appended as is, so the caller's headers must bring their own line endings.
    headers += extraHeaders;
    return sendHttpRequest(HttpRequest{method, std::move(*parts), headers, body}, error);
}

std::string netErrorText(uint32_t code) {
    switch (code) {
    case kNetTimeout:
        return "o servidor não respondeu a tempo (internet lenta ou servidor fora do ar)";
    case kNetNameNotResolved:
        return "servidor não encontrado (sem internet ou endereço errado)";
    case kNetCannotConnect:
    // Shares the message above, since both mean no usable connection.
    case kNetConnectionError:
        return "não foi possível conectar ao servidor (sem internet, bloqueado pelo firewall ou "
               "servidor fora do ar)";
    case kNetSecureFailure:
        return "falha no certificado HTTPS do servidor";
    default:
        // Unlisted codes keep their number in the text, so they can still be looked up.
        return fmt::format("erro de rede {}", code);
    }
}

} // namespace tz
