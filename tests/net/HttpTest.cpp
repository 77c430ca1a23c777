/*
 * Checks the HTTP client against local servers that record each request and give prepared replies.
 * The tests go from pure helpers, error texts and URL splitting, to whole requests. They fix one
 * contract: a reply of whatever tested status is a result, while a bad URL, a failed connection, a
 * time-out, an untrusted certificate or an oversized body gives no result and a text in error.
 */
#include "net/Http.h"

#include "NetTestSupport.h"
#include "support/TestServers.h"

#include <gtest/gtest.h>

namespace tz {
namespace {

using test::CannedReply;
using test::HttpTestServer;
using test::RecordedRequest;
using test::kConnectText;
using test::kNotFoundText;
using test::kTimeoutText;

// A code without its own text is appended as a number. The last case is the largest 32-bit value,
// which must print unsigned and not as -1.
TEST(NetErrorText, KnownCodesAndOthers) {
    EXPECT_EQ(netErrorText(12002), kTimeoutText);
    EXPECT_EQ(netErrorText(12007), kNotFoundText);
    EXPECT_EQ(netErrorText(12029), kConnectText);
    EXPECT_EQ(netErrorText(12030), kConnectText);
    EXPECT_EQ(netErrorText(12175), test::kCertificateText);
    EXPECT_EQ(netErrorText(12152), "erro de rede 12152");
    EXPECT_EQ(netErrorText(4294967295u), "erro de rede 4294967295");
}

TEST(SplitUrl, Cases) {
    for (const auto& c : test::kSplitUrlCases) test::expectSplit(c);
    // Cases of our own splitter only.
    const test::SplitUrlCase more[] = {
        {"https://[::1]:8443/p", "::1", 8443, "/p", true},
        {"http://h?q=1", "h", 80, "?q=1", false},
    };
    // The IPv6 host loses its brackets and keeps its port, and a query right after the host stays
    // "?q=1" without an added slash.
    for (const auto& c : more) test::expectSplit(c);
    for (const char* bad : test::kUnsplittableUrls) EXPECT_FALSE(splitUrl(bad)) << bad;
    // An empty port and a non-numeric one are refused, and so is a WebSocket scheme, which belongs
    // to splitWebSocketUrl.
    for (const char* bad : {"http://host:/", "http://host:x/", "ws://host/"}) EXPECT_FALSE(splitUrl(bad)) << bad;

    // WebSocket URLs split as their HTTP counterparts, and only those.
    auto ws = splitWebSocketUrl("wss://room.example:8443/ws?code=ABC234");
    ASSERT_TRUE(ws);
    EXPECT_EQ(ws->host, "room.example");
    EXPECT_EQ(ws->port, 8443);
    EXPECT_EQ(ws->target, "/ws?code=ABC234");
    EXPECT_TRUE(ws->secure);
    ws = splitWebSocketUrl("ws://127.0.0.1/ws");
    ASSERT_TRUE(ws);
    // No port in the URL, so the plain scheme supplies 80.
    EXPECT_EQ(ws->port, 80);
    EXPECT_FALSE(ws->secure);
    for (const char* bad : {"http://host/", "https://host/", "ws://", "WSS:/x"})
        EXPECT_FALSE(splitWebSocketUrl(bad)) << bad;
}

TEST(HttpRequest, SendsMethodTargetHeadersAndBody) {
    HttpTestServer server([](const RecordedRequest&) { return CannedReply{201, R"({"ok":true})"}; });
    // A marker value: a successful request must leave the caller's error text alone.
    std::string error = "untouched";
    auto res = httpRequest("POST", server.url() + "/api/rooms?x=1", R"({"a":1})", error,
                           "X-Room-Key: abc\r\nX-Other: 2\r\n");
    ASSERT_TRUE(res) << error;
    EXPECT_EQ(error, "untouched");
    EXPECT_EQ(res->status, 201u);
    EXPECT_EQ(res->body, R"({"ok":true})");
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/api/rooms?x=1");
    EXPECT_EQ(reqs[0].body, R"({"a":1})");
    // The caller passed only the two X- headers, so this one and the user agent come from
    // httpRequest itself.
    EXPECT_EQ(reqs[0].header("content-type"), "application/json");
    EXPECT_EQ(reqs[0].header("user-agent"), "VazezIzidar/0.6.2");
    EXPECT_EQ(reqs[0].header("x-room-key"), "abc");
    EXPECT_EQ(reqs[0].header("x-other"), "2");
    // An Expect header would make the client wait for an interim reply before sending its body.
    EXPECT_FALSE(reqs[0].has("expect"));
}

// The content type follows the body and not the method: an empty POST goes without it but still
// states a length of zero.
TEST(HttpRequest, EmptyBodiesCarryNoContentType) {
    HttpTestServer server([](const RecordedRequest&) { return CannedReply{200, "{}"}; });
    std::string error;
    ASSERT_TRUE(httpRequest("POST", server.url() + "/api/rooms", "", error));
    ASSERT_TRUE(httpRequest("GET", server.url() + "/api/ice?code=ABC234", "", error,
                            "X-Room-Key: k\r\n"));
    ASSERT_TRUE(httpRequest("GET", server.url(), "", error)); // no path at all
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_FALSE(reqs[0].has("content-type"));
    EXPECT_EQ(reqs[0].header("content-length"), "0");
    EXPECT_EQ(reqs[1].method, "GET");
    EXPECT_EQ(reqs[1].target, "/api/ice?code=ABC234");
    EXPECT_FALSE(reqs[1].has("content-type"));
    EXPECT_EQ(reqs[1].header("x-room-key"), "k");
    // A URL that ends at the host must still produce a valid request line, so the target becomes
    // "/".
    EXPECT_EQ(reqs[2].target, "/");
}

// Error statuses keep their body too, which callers need to read the service's error text.
TEST(HttpRequest, EveryStatusIsAResult) {
    for (unsigned status : {404u, 500u, 429u, 200u}) {
        HttpTestServer server([status](const RecordedRequest&) {
            return CannedReply{status, "{\"error\":\"x\"}"};
        });
        std::string error;
        auto res = httpRequest("GET", server.url() + "/p", "", error);
        ASSERT_TRUE(res) << status << ": " << error;
        EXPECT_EQ(res->status, status);
        EXPECT_EQ(res->body, "{\"error\":\"x\"}");
    }
}

// The limit is inclusive: 65,536 bytes pass and one more fails the whole request, without
// returning a truncated body.
TEST(HttpRequest, BodyCapIsExactly65536Bytes) {
    HttpTestServer server([](const RecordedRequest& r) {
        return CannedReply{200, std::string(r.target == "/exact" ? 65'536 : 65'537, 'x')};
    });
    std::string error;
    auto res = httpRequest("GET", server.url() + "/exact", "", error);
    ASSERT_TRUE(res) << error;
    EXPECT_EQ(res->body.size(), 65'536u);
    EXPECT_FALSE(httpRequest("GET", server.url() + "/over", "", error));
    EXPECT_EQ(error, "resposta do servidor grande demais");
}

TEST(HttpRequest, ServerThatNeverAnswersTimesOut) {
    HttpTestServer server([](const RecordedRequest&) { CannedReply r;
        // The server accepts the request but withholds the reply, so the connection itself
        // succeeds.
        r.hang = true;
        return r; });
    std::string error;
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(httpRequest("GET", server.url() + "/slow", "", error));
    EXPECT_EQ(error, kTimeoutText);
    // The receive time-out, not the connect one, ended it.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(9));
}

TEST(HttpRequest, RefusedPortAndUnknownName) {
    // Port 0 lets the system choose a free port. The acceptor closes at the end of the block, so
    // nothing listens there and the connection is refused.
    uint16_t freePort;
    {
        test::asio::io_context io;
        test::tcp::acceptor a(io, {test::asio::ip::make_address("127.0.0.1"), 0});
        freePort = a.local_endpoint().port();
    }
    std::string error;
    EXPECT_FALSE(httpRequest("GET", "http://127.0.0.1:" + std::to_string(freePort) + "/", "", error));
    EXPECT_EQ(error, kConnectText);

    error.clear();
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(httpRequest("GET", "https://room.service.invalid/api", "", error));
    EXPECT_EQ(error, kNotFoundText);
    // The .invalid domain is reserved and never resolves, so the failure must come from the name
    // lookup and not from a long time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
}

// These fail while the URL is examined, with the same text for an empty string, a missing host and
// a foreign scheme.
TEST(HttpRequest, BadUrls) {
    for (const char* url : {"", "nope", "ftp://host/", "http://", "ws://127.0.0.1/"}) {
        std::string error;
        EXPECT_FALSE(httpRequest("GET", url, "", error)) << url;
        EXPECT_EQ(error, "endereço do servidor inválido") << url;
    }
}

TEST(HttpRequest, UntrustedCertificateFails) {
    test::TempDir dir;
    auto tls = test::makeSelfSignedCert(dir.path());
    ASSERT_TRUE(tls) << "openssl could not make a certificate";
    HttpTestServer server([](const RecordedRequest&) { return CannedReply{200, "{}"}; }, tls);
    std::string error;
    EXPECT_FALSE(httpRequest("GET", server.url() + "/version.json", "", error));
    EXPECT_EQ(error, "falha no certificado HTTPS do servidor");
    // The handshake must fail before the request is sent, so the server sees no path, headers or
    // body.
    EXPECT_TRUE(server.requests().empty());
}

} // namespace
} // namespace tz
