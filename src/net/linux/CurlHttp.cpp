// The HTTP transport on libcurl: one easy handle per request, nothing pooled. Failures
// are mapped onto the WinHTTP codes whose texts the user sees on Windows.
#include "net/HttpTransport.h"
#include "net/linux/LinuxNet.h"

#include <curl/curl.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace tz {
namespace {

using Clock = std::chrono::steady_clock;

// Resolve and connect share one budget here (libcurl has a single connect time-out);
// 5 s each on WinHTTP.
constexpr long kConnectTimeoutMs = 10'000;
// Both limits measure silence, not duration: a slow transfer may run for as long as it likes,
// provided that something moves within the limit.
constexpr auto kSendIdleLimit = std::chrono::seconds(5);
constexpr auto kReceiveIdleLimit = std::chrono::seconds(10);

// The state of one request, shared by sendHttpRequest and the three callbacks. It needs no lock,
// because curl_easy_perform runs the callbacks on the calling thread, and it must outlive that
// call, since curl holds its address.
struct Transfer {
    CURL* handle = nullptr;
    bool secure = false;
    size_t uploadSize = 0;
    std::string body;
    bool tooLarge = false;
    bool timedOut = false;
    // No real count is -1, so the first progress call always registers as activity.
    curl_off_t lastUp = -1;
    curl_off_t lastDown = -1;
    Clock::time_point lastActivity = Clock::now();
};

// Takes each piece of the response body. A body of exactly kMaxResponseBytes is accepted; one byte
// more aborts. The check comes before the append, so the buffer never grows past the limit.
size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    if (t->body.size() + n > kMaxResponseBytes) {
        t->tooLarge = true;
        return 0; // aborts the transfer
    }
    t->body.append(data, n);
    t->lastActivity = Clock::now();
    return n;
}

// Headers are not stored, but their arrival restarts the idle clock. Returning anything other than
// the full size would abort the transfer.
size_t onHeader(char*, size_t size, size_t count, void* user) {
    static_cast<Transfer*>(user)->lastActivity = Clock::now();
    return size * count;
}

// The send and receive time-outs of WinHTTP: a wait for the next piece of data, not a
// limit on the whole request. The connect phase has its own time-out.
int onProgress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
    auto* t = static_cast<Transfer*>(user);
    auto now = Clock::now();
    // This stays 0 until the connection is up: the TLS handshake for https, the TCP connect for
    // http. Until then every call restarts the idle clock, so connecting is not charged to the
    // idle limits.
    curl_off_t connectedAt = 0;
    curl_easy_getinfo(t->handle, t->secure ? CURLINFO_APPCONNECT_TIME_T : CURLINFO_CONNECT_TIME_T,
                      &connectedAt);
    if (connectedAt <= 0 || up != t->lastUp || down != t->lastDown) {
        t->lastUp = up;
        t->lastDown = down;
        t->lastActivity = now;
        return 0;
    }
    // With 400 of 1000 bytes uploaded the 5 s send limit applies; at 1000 of 1000 the 10 s receive
    // limit takes over. A request without a body is under the receive limit from the start.
    auto limit = size_t(up) < t->uploadSize ? kSendIdleLimit : kReceiveIdleLimit;
    if (now - t->lastActivity > limit) {
        // A non-zero return makes curl stop with a generic "aborted by callback" code, so the flag
        // is what preserves the real reason.
        t->timedOut = true;
        return 1;
    }
    return 0;
}

// Only codes with a WinHTTP counterpart are translated. The rest keep curl's own number, which is
// far below the 12xxx range and so cannot be mistaken for one of the WinHTTP codes.
uint32_t winHttpCodeForCurl(CURLcode code) {
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
        return kNetTimeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return kNetNameNotResolved;
    case CURLE_COULDNT_CONNECT:
        return kNetCannotConnect;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
        return kNetConnectionError;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
        return kNetSecureFailure;
    case CURLE_WEIRD_SERVER_REPLY:
        return 12152; // ERROR_WINHTTP_INVALID_SERVER_RESPONSE
    case CURLE_TOO_MANY_REDIRECTS:
        return 12156; // ERROR_WINHTTP_REDIRECT_FAILED
    default:
        return uint32_t(code);
    }
}

// With these deleters each early return of sendHttpRequest frees what it holds. Locals go in
// reverse order, so the header list is freed before the handle, once the transfer is over.
struct HandleDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Requests may start on several threads at once; call_once makes the later ones wait until the
// global set-up has finished.
void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string requestUrl(const UrlParts& parts) {
    std::string url = parts.secure ? "https://" : "http://";
    if (parts.host.find(':') != std::string::npos) url += "[" + parts.host + "]";
    else url += parts.host;
    url += ":" + std::to_string(parts.port);
    if (parts.target.empty() || parts.target.front() != '/') url += "/";
    url += parts.target;
    return url;
}

} // namespace

// Blocks until the transfer ends. On failure it returns nullopt with the user's text in error; on
// success error is left untouched. An HTTP status such as 404 is not a failure: it comes back as a
// response with its body.
std::optional<HttpResponse> sendHttpRequest(const HttpRequest& request, std::string& error) {
    const UrlParts& parts = request.url;
    const std::string_view body = request.body;
    if (isReservedInvalidName(parts.host)) {
        error = netErrorText(kNetNameNotResolved);
        return std::nullopt;
    }
    initCurlOnce();
    std::unique_ptr<CURL, HandleDeleter> handle(curl_easy_init());
    if (!handle) {
        error = netErrorText(uint32_t(CURLE_FAILED_INIT));
        return std::nullopt;
    }
    CURL* h = handle.get();
    Transfer t;
    t.handle = h;
    t.secure = parts.secure;
    t.uploadSize = body.size();

    // The request's lines; curl's own form type (for a body-less POST) and Expect are
    // switched off.
    curl_slist* list = nullptr;
    // A header name with nothing after the colon tells curl to leave out its own header of that
    // name.
    if (body.empty()) list = curl_slist_append(list, "Content-Type:");
    list = curl_slist_append(list, "Expect:");
    std::string_view lines = request.headers;
    // "A: 1\r\nB: 2\r\n" becomes two list entries. A last line without CR LF is still taken, and
    // empty lines are skipped. curl_slist_append copies the text, so the temporary line may go.
    while (!lines.empty()) {
        size_t eol = lines.find("\r\n");
        std::string line(lines.substr(0, eol));
        lines = eol == std::string_view::npos ? std::string_view() : lines.substr(eol + 2);
        if (!line.empty()) list = curl_slist_append(list, line.c_str());
    }
    std::unique_ptr<curl_slist, ListDeleter> headers(list);

    const std::string fullUrl = requestUrl(parts);
    const std::string verb(request.method);
    curl_easy_setopt(h, CURLOPT_URL, fullUrl.c_str());
    curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
    // Keeps curl from using signals for its time-outs, which does not suit a process with several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    // Like WinHTTP's default policy: never follow a redirect from https to http.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, parts.secure ? "https" : "http,https");
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // OpenSSL's convention, as the WebSocket honours it: a CA file of the user's choice
    // (a private service's own CA, say) instead of the system's bundle.
    if (const char* caFile = std::getenv("SSL_CERT_FILE"); caFile && *caFile)
        curl_easy_setopt(h, CURLOPT_CAINFO, caFile);
    if (verb == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
        // This replaces only the word in the request line; the POST option below still makes curl
        // send the body.
        if (verb != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, verb.c_str());
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        // Unlike the URL, the body is not copied by curl: request.body must stay unchanged until
        // curl_easy_perform returns. The size is given because a string_view need not end in a
        // zero byte.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
    }
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    // Progress calls are off by default; without this line onProgress would never run and the idle
    // limits would not apply.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

    CURLcode result = curl_easy_perform(h);
    // The flags are read before the result, because a callback's abort reaches here only as a
    // generic curl error that would give the user the wrong text.
    if (t.tooLarge) {
        error = kResponseTooLargeText;
        return std::nullopt;
    }
    if (t.timedOut) {
        error = netErrorText(kNetTimeout);
        return std::nullopt;
    }
    // A redirect to a protocol that is not allowed, such as from https to http, also ends here.
    if (result == CURLE_URL_MALFORMAT || result == CURLE_UNSUPPORTED_PROTOCOL) {
        error = kInvalidServerUrlText;
        return std::nullopt;
    }
    if (result != CURLE_OK) {
        error = netErrorText(winHttpCodeForCurl(result));
        return std::nullopt;
    }
    long status = 0;
    // After redirects this is the status of the last response.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    return HttpResponse{uint32_t(status), std::move(t.body)};
}

} // namespace tz
