// The HTTP transport on WinHTTP: every request opens and closes its own handles.
#include "net/HttpTransport.h"
#include "net/win/WinText.h"

#include <windows.h>
#include <winhttp.h>

namespace tz {
namespace {

struct WideUrl {
    std::wstring host;
    INTERNET_PORT port = 0;
    std::wstring target;
    bool secure = false;
};

std::optional<WideUrl> crackUrl(std::string_view url) {
    const std::wstring wide = win::widen(url);
    URL_COMPONENTS uc{};
    uc.dwStructSize = sizeof(uc);
    // A length of -1 with a null pointer asks WinHttpCrackUrl for a pointer into the input instead
    // of a copy. The parts therefore point into wide, are not zero-terminated, and must be copied
    // out with their lengths before it goes away.
    uc.dwHostNameLength = DWORD(-1);
    uc.dwUrlPathLength = DWORD(-1);
    uc.dwExtraInfoLength = DWORD(-1);
    if (!WinHttpCrackUrl(wide.c_str(), DWORD(wide.size()), 0, &uc)) return std::nullopt;
    if (uc.dwHostNameLength == 0 || !uc.lpszHostName) return std::nullopt;
    WideUrl out;
    out.host.assign(uc.lpszHostName, uc.dwHostNameLength);
    out.port = uc.nPort;
    if (uc.lpszUrlPath) out.target.assign(uc.lpszUrlPath, uc.dwUrlPathLength);
    if (uc.lpszExtraInfo) out.target.append(uc.lpszExtraInfo, uc.dwExtraInfoLength);
    out.secure = uc.nScheme == INTERNET_SCHEME_HTTPS;
    return out;
}

// Closes a WinHTTP handle on every path.
struct Handle {
    HINTERNET h = nullptr;
    Handle() = default;
    explicit Handle(HINTERNET handle) : h(handle) {}
    // Two copies would close the same handle twice.
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (h) WinHttpCloseHandle(h);
    }
    explicit operator bool() const { return h != nullptr; }
};

} // namespace

std::optional<UrlParts> splitUrl(std::string_view url) {
    auto wide = crackUrl(url);
    if (!wide) return std::nullopt;
    // Filled by position: the order of the fields in UrlParts matters here.
    return UrlParts{win::narrow(wide->host), wide->port, win::narrow(wide->target), wide->secure};
}

std::optional<HttpResponse> sendHttpRequest(const HttpRequest& request, std::string& error) {
    const std::string_view body = request.body;
    const std::wstring host = win::widen(request.url.host);
    const std::wstring target = win::widen(request.url.target);
    // Must be called straight after the failing call, before another API call can replace the
    // thread's last error. The text is made before the Handle destructors run, so closing handles
    // cannot change it.
    auto failed = [&error]() -> std::optional<HttpResponse> {
        error = netErrorText(uint32_t(GetLastError()));
        return std::nullopt;
    };

    const std::wstring agent = win::widen(kUserAgent);
    // The handles are declared from session to request, so they are closed in reverse, each before
    // the one it was made from.
    Handle session(WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                               WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session) return failed();
    // Resolve, connect, send and receive, in milliseconds. Set before the request handle is
    // created, which takes the values over from the session.
    if (!WinHttpSetTimeouts(session.h, 5000, 5000, 5000, 10000)) return failed();
    Handle connection(WinHttpConnect(session.h, host.c_str(), INTERNET_PORT(request.url.port), 0));
    if (!connection) return failed();
    const std::wstring verb = win::widen(request.method);
    Handle req(WinHttpOpenRequest(connection.h, verb.c_str(), target.c_str(), nullptr, WINHTTP_NO_REFERER,
                                  WINHTTP_DEFAULT_ACCEPT_TYPES, request.url.secure ? WINHTTP_FLAG_SECURE : 0));
    if (!req) return failed();

    const std::wstring headers = win::widen(request.headers);
    // A header length of -1 tells WinHTTP that the string is zero-terminated. The whole body is
    // handed over here, so the optional and the total length are equal; the cast is needed only
    // because the parameter is not const.
    if (!WinHttpSendRequest(req.h, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                            headers.empty() ? 0 : DWORD(-1),
                            body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(body.data()),
                            DWORD(body.size()), DWORD(body.size()), 0))
        return failed();
    // Waits for the response headers; status and body can be queried only after it succeeds.
    if (!WinHttpReceiveResponse(req.h, nullptr)) return failed();

    DWORD status = 0;
    DWORD size = sizeof(status);
    if (!WinHttpQueryHeaders(req.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
        return failed();

    HttpResponse response;
    response.status = status;
    // Reads piece by piece until WinHTTP reports 0 bytes available, which marks the end of the
    // body.
    while (true) {
        DWORD available = 0;
        if (!WinHttpQueryDataAvailable(req.h, &available)) return failed();
        if (available == 0) break;
        // Tested before the buffer grows, so an oversized answer is given up without storing the
        // piece that crosses the limit.
        if (response.body.size() + available > kMaxResponseBytes) {
            error = kResponseTooLargeText;
            return std::nullopt;
        }
        const size_t at = response.body.size();
        response.body.resize(at + available);
        DWORD read = 0;
        if (!WinHttpReadData(req.h, response.body.data() + at, available, &read)) return failed();
        // A read may deliver less than was announced, so the unused tail is cut off: at 8192 with
        // 4096 available and 1000 read, the size goes to 12288 and back to 9192, where the next
        // piece starts.
        response.body.resize(at + read);
    }
    return response;
}

} // namespace tz
