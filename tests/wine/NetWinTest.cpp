// The WinHTTP transport and WebSocket against the scripted loopback servers that the
// Linux side runs (tests/wine/NetServers.cpp, the same servers as the Linux transport's
// tests); their ports arrive in the environment.
#include "net/Http.h"
#include "net/WebSocket.h"

#include "LogCapture.h"
#include "NetTestSupport.h"
#include "WineTest.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace tz {
namespace {

using namespace std::chrono_literals;

using test::kCertificateText;
using test::kConnectText;
using test::kNotFoundText;
using test::kTimeoutText;
using test::waitFor;
using Client = test::RecordingWebSocket;

// Windows ends a blocking WinHTTP call when another thread closes its handle; Wine 8
// lets it block on, so a close that has to cut a connection short never returns there.
const char* const kWineKeepsBlockingCalls = "Wine's WinHTTP does not end a blocking call when its handle is closed";

// The result has no trailing slash, so callers append a path that begins with one: base("http",
// "TZ_HTTP_PORT") + "/echo".
std::string base(const char* scheme, const char* portVariable) {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(wintest::envPort(portVariable));
}
std::string http() { return base("http", "TZ_HTTP_PORT"); }
std::string ws() { return base("ws", "TZ_WS_PORT"); }

// Fixture for the tests that need the servers. A port of 0 is taken to mean that the variables
// were not set; FAIL() is a fatal failure, so googletest does not run the test body after it and
// no request goes to port 0.
class Servers : public ::testing::Test {
protected:
    void SetUp() override {
        if (wintest::envPort("TZ_HTTP_PORT") == 0) FAIL() << "run through wine-run.sh --servers";
    }
};

TEST(WinSplitUrl, SameCasesAsTheLinuxTransport) {
    // (Wine's WinHttpCrackUrl keeps a query that follows the host without a path in
    // the host name, so that case is left to the Linux transport's tests.)
    for (const auto& c : test::kSplitUrlCases) test::expectSplit(c);
    for (const char* bad : test::kUnsplittableUrls) EXPECT_FALSE(splitUrl(bad)) << bad;
}

TEST_F(Servers, RequestCarriesMethodTargetHeadersAndBody) {
    // A marker text: a request that succeeds must leave error as it was.
    std::string error = "untouched";
    // /echo answers 201 with the method, target, body and headers as the server received them, so
    // the checks below judge what went over the wire. Extra headers are passed as one string of
    // lines, each ended by CR LF.
    auto res = httpRequest("POST", http() + "/echo?x=1", R"({"a":1})", error, "X-Room-Key: abc\r\nX-Other: 2\r\n");
    ASSERT_TRUE(res) << error;
    EXPECT_EQ(error, "untouched");
    EXPECT_EQ(res->status, 201u);
    const auto seen = nlohmann::json::parse(res->body);
    EXPECT_EQ(seen["method"], "POST");
    EXPECT_EQ(seen["target"], "/echo?x=1");
    EXPECT_EQ(seen["body"], R"({"a":1})");
    const auto& h = seen["headers"];
    // value() gives the empty default for a missing key, so a header that was not sent fails its
    // comparison instead of throwing.
    EXPECT_EQ(h.value("content-type", ""), "application/json");
    EXPECT_EQ(h.value("user-agent", ""), "VazezIzidar/0.6.2");
    EXPECT_EQ(h.value("x-room-key", ""), "abc");
    EXPECT_EQ(h.value("x-other", ""), "2");
    // With an Expect header a client would hold its body back until the server sends an interim
    // answer.
    EXPECT_FALSE(h.contains("expect"));

    // Without a body: no content type, and a GET keeps its query.
    res = httpRequest("POST", http() + "/echo", "", error);
    ASSERT_TRUE(res) << error;
    auto empty = nlohmann::json::parse(res->body);
    EXPECT_FALSE(empty["headers"].contains("content-type"));
    // A POST without a body still states its length, so the server knows that nothing follows the
    // headers.
    EXPECT_EQ(empty["headers"].value("content-length", ""), "0");
    res = httpRequest("GET", http() + "/echo/ice?code=ABC234", "", error, "X-Room-Key: k\r\n");
    ASSERT_TRUE(res) << error;
    empty = nlohmann::json::parse(res->body);
    EXPECT_EQ(empty["method"], "GET");
    EXPECT_EQ(empty["target"], "/echo/ice?code=ABC234");
    EXPECT_FALSE(empty["headers"].contains("content-type"));
}

TEST_F(Servers, EveryStatusIsAResultAndTheBodyCapIsExact) {
    // An HTTP error status is not a transport failure: the call still returns a result with status
    // and body. The server takes the number from the path, so /status/404 answers 404.
    for (unsigned status : {404u, 500u, 429u}) {
        std::string error;
        auto res = httpRequest("GET", http() + "/status/" + std::to_string(status), "", error);
        ASSERT_TRUE(res) << status << ": " << error;
        EXPECT_EQ(res->status, status);
        EXPECT_EQ(res->body, "{\"error\":\"x\"}");
    }
    std::string error;
    auto res = httpRequest("GET", http() + "/exact", "", error);
    ASSERT_TRUE(res) << error;
    // 65,536 bytes is the largest body accepted. One byte more, from /over, fails the whole
    // request instead of giving a shortened body.
    EXPECT_EQ(res->body.size(), 65'536u);
    EXPECT_FALSE(httpRequest("GET", http() + "/over", "", error));
    EXPECT_EQ(error, "resposta do servidor grande demais");
}

TEST_F(Servers, FailuresGiveTheirTexts) {
    std::string error;
    // The server program bound this port only to learn its number and then let it go, so a
    // connection to it is expected to be refused.
    EXPECT_FALSE(httpRequest("GET", base("http", "TZ_FREE_PORT") + "/", "", error));
    EXPECT_EQ(error, kConnectText);
    // The top-level domain .invalid is reserved and has no hosts, so the name lookup fails
    // wherever the test runs.
    EXPECT_FALSE(httpRequest("GET", "https://room.service.invalid/api", "", error));
    EXPECT_EQ(error, kNotFoundText);
    // An empty address, one without a scheme, one with a scheme that is not supported and one
    // without a host share a single text. Clearing error first keeps the text of the previous
    // address from passing the check.
    for (const char* url : {"", "nope", "ftp://host/", "http://"}) {
        error.clear();
        EXPECT_FALSE(httpRequest("GET", url, "", error)) << url;
        EXPECT_EQ(error, "endereço do servidor inválido") << url;
    }
    // A certificate that no trusted authority signed. Windows reports the certificate
    // failure (12175); Wine's TLS layer reports a secure channel error (12157).
    EXPECT_FALSE(httpRequest("GET", base("https", "TZ_HTTPS_PORT") + "/version.json", "", error));
    EXPECT_TRUE(error == kCertificateText || (wintest::underWine() && error == "erro de rede 12157")) << error;
}

TEST_F(Servers, ServerThatNeverAnswersTimesOut) {
    if (wintest::underWine()) GTEST_SKIP() << "Wine's WinHTTP does not apply the receive time-out";
    std::string error;
    const auto started = std::chrono::steady_clock::now();
    // /slow takes the request and then hangs, so the connection succeeds and only the wait for the
    // answer can run out.
    EXPECT_FALSE(httpRequest("GET", http() + "/slow", "", error));
    EXPECT_EQ(error, kTimeoutText);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 9s) << "the receive time-out, not the connect one";
}

TEST_F(Servers, WebSocketMessagesArriveWholeTextOnlyAndCapped) {
    {
        Client c;
        // The server sends the first message in three fragments, then "after" as a message of its
        // own. Two messages must arrive; handing over each fragment would make four.
        ASSERT_TRUE(c.ws.connect(ws() + "/frag"));
        ASSERT_TRUE(waitFor([&] { return c.count() >= 2; }));
        EXPECT_EQ(c.received(), (std::vector<std::string>{"{\"t\":\"pong\"}", "after"}));
        EXPECT_EQ(c.opened, 1);
    }
    {
        Client c;
        // Binary messages surround the two texts and must be dropped, even the one whose bytes
        // spell valid JSON. That "end" arrives shows that they do not end the connection.
        ASSERT_TRUE(c.ws.connect(ws() + "/binary"));
        ASSERT_TRUE(waitFor([&] { return c.count() >= 2; }));
        EXPECT_EQ(c.received(), (std::vector<std::string>{"text", "end"}));
    }
    {
        // Declared before the client, so it is destroyed after it and still captures while the
        // client goes away.
        test::LogCapture log;
        Client c;
        ASSERT_TRUE(c.ws.connect(ws() + "/cap"));
        // The server sends 65,536 bytes, then 65,537, then "never". The first is delivered; the
        // second is one byte over the limit and ends the connection, so exactly one message is
        // recorded.
        ASSERT_TRUE(waitFor([&] { return c.closed == 1; }));
        const auto got = c.received();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].size(), 65'536u);
        EXPECT_TRUE(log.has("WebSocket: mensagem grande demais; conexão encerrada"));
    }
}

TEST_F(Servers, WebSocketSendsOnlyWhileOpen) {
    test::LogCapture log;
    Client c;
    EXPECT_FALSE(c.ws.send("too early"));
    c.ws.onOpen = [&] { c.ws.send("from onOpen"); };
    ASSERT_TRUE(c.ws.connect(ws() + "/send?code=ABC234&token=t"));
    // Two messages are due: the server's line with user agent and target, and its echo of the text
    // sent inside onOpen. Waiting for both before the ping fixes the order compared below.
    ASSERT_TRUE(waitFor([&] { return c.count() >= 2; }));
    EXPECT_TRUE(c.ws.send("{\"t\":\"ping\"}"));
    ASSERT_TRUE(waitFor([&] { return c.count() >= 3; }));
    c.ws.close();
    EXPECT_FALSE(c.ws.send("too late"));
    EXPECT_EQ(c.received(), (std::vector<std::string>{"ua=VazezIzidar/0.6.2;target=/send?code=ABC234&token=t",
                                                      "got:from onOpen", "got:{\"t\":\"ping\"}"}));
    // Neither the two refused sends nor a close made by this side may write to the log.
    EXPECT_TRUE(log.lines().empty()) << testing::PrintToString(log.lines());
}

TEST_F(Servers, WebSocketCloseEndsOnTheServersEcho) {
    test::LogCapture log;
    Client c;
    ASSERT_TRUE(c.ws.connect(ws() + "/echo-close"));
    ASSERT_TRUE(waitFor([&] { return c.opened == 1; }));
    const auto started = std::chrono::steady_clock::now();
    c.ws.close();
    // The limit lies below the one second after which a close without an echo gives up, so a close
    // that ignored the echo would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 900ms) << "ended on the echo";
    std::string error;
    std::optional<HttpResponse> code;
    // The server stores the close code on its own side once its read loop ends, which may be after
    // close() has returned. So it is asked repeatedly until the code is no longer the initial 0.
    ASSERT_TRUE(waitFor([&] {
        code = httpRequest("GET", http() + "/last-close", "", error);
        return code && code->body != "0";
    }));
    EXPECT_EQ(code->body, "1000");
    // closed counts the ends that this side did not ask for, so its own close leaves it at 0.
    EXPECT_EQ(c.closed, 0);
    EXPECT_TRUE(log.lines().empty()) << testing::PrintToString(log.lines());
}

TEST_F(Servers, WebSocketCloseWithoutEchoGivesUpAfterOneSecond) {
    if (wintest::underWine()) GTEST_SKIP() << kWineKeepsBlockingCalls;
    test::LogCapture log;
    Client c;
    ASSERT_TRUE(c.ws.connect(ws() + "/hang"));
    ASSERT_TRUE(waitFor([&] { return c.opened == 1; }));
    const auto started = std::chrono::steady_clock::now();
    c.ws.close();
    const auto took = std::chrono::steady_clock::now() - started;
    // The lower bound shows that close() waited for the echo that /hang never sends, the upper one
    // that it stopped waiting. 900 ms leaves a margin under the full second.
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 5s);
    EXPECT_EQ(c.closed, 0);
    EXPECT_TRUE(log.lines().empty()) << testing::PrintToString(log.lines());
}

TEST_F(Servers, WebSocketCloseDuringTheUpgradeEndsQuietly) {
    if (wintest::underWine()) GTEST_SKIP() << kWineKeepsBlockingCalls;
    test::LogCapture log;
    Client c;
    ASSERT_TRUE(c.ws.connect(ws() + "/hang-upgrade"));
    // Gives the attempt time to reach the wait for the upgrade answer, which the server holds
    // back, so that the close falls into that wait.
    Sleep(300);
    c.ws.close();
    EXPECT_EQ(c.opened, 0);
    EXPECT_EQ(c.closed, 0);
    EXPECT_TRUE(log.lines().empty()) << testing::PrintToString(log.lines());
}

TEST_F(Servers, WebSocketEndsItDidNotCauseAreReported) {
    // path selects the server's scenario, line is the start of the expected log text, and opens
    // says whether the server accepts the upgrade before the connection ends.
    struct Case {
        const char* path;
        const char* line;
        bool opens;
    };
    const Case cases[] = {
        {"/refuse", "WebSocket: o servidor recusou a conexão (HTTP 403)", false},
        {"/close4001", "WebSocket: o servidor fechou a conexão (4001 bye)", true},
        {"/drop", "WebSocket: conexão perdida (", true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.path);
        // A new log and client for each case: the counts start at 0 and a line from an earlier
        // case cannot satisfy the check.
        test::LogCapture log;
        Client c;
        ASSERT_TRUE(c.ws.connect(ws() + k.path));
        ASSERT_TRUE(waitFor([&] { return c.closed == 1; }, 15000ms)) << testing::PrintToString(log.lines());
        EXPECT_EQ(c.opened, k.opens ? 1 : 0);
        EXPECT_TRUE(log.hasSubstring(k.line)) << testing::PrintToString(log.lines());
    }
}

TEST_F(Servers, WebSocketHandlerThatThrowsIsLoggedAndSurvived) {
    test::LogCapture log;
    Client c;
    std::atomic<int> calls{0};
    // Takes the place of the recording handler, so it has to store the messages itself, under the
    // client's mutex because the test polls them meanwhile. The first call throws before storing,
    // which leaves only "second" in the list.
    c.ws.onMessage = [&](const std::string& m) {
        if (++calls == 1) throw std::runtime_error("boom");
        std::lock_guard lock(c.mutex);
        c.messages.push_back(m);
    };
    ASSERT_TRUE(c.ws.connect(ws() + "/two"));
    ASSERT_TRUE(waitFor([&] { return c.count() == 1; }));
    EXPECT_EQ(c.received()[0], "second");
    EXPECT_TRUE(log.has("WebSocket: exceção em onMessage: boom"));
    EXPECT_EQ(c.closed, 0);
}

TEST_F(Servers, WebSocketUnusableAndUnreachable) {
    test::LogCapture log;
    Client c;
    // connect() itself refuses an unusable address: it returns false and logs one line for each of
    // the four, and closed is not raised.
    for (const char* url : {"http://127.0.0.1/ws", "ws//x", "", "ws://"}) EXPECT_FALSE(c.ws.connect(url)) << url;
    EXPECT_EQ(log.count("WebSocket: endereço inválido"), 4u);

    const struct {
        std::string url;
        std::string line;
    } cases[] = {
        {base("ws", "TZ_FREE_PORT") + "/ws", "WebSocket: " + kConnectText},
        {"wss://room.example.invalid/ws", "WebSocket: " + kNotFoundText},
    };
    // The client is reused, so closed keeps growing and each failed attempt must add exactly one:
    // 1 and 2 in the loop, then 3 for the certificate.
    int expectedClosed = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.url);
        log.clear();
        // True says only that the address was usable and an attempt has begun; that the server
        // cannot be reached shows later, in the log and in closed.
        ASSERT_TRUE(c.ws.connect(k.url));
        ++expectedClosed;
        ASSERT_TRUE(waitFor([&] { return c.closed == expectedClosed; }, 15000ms));
        EXPECT_TRUE(log.has(k.line)) << testing::PrintToString(log.lines());
    }
    EXPECT_EQ(c.opened, 0);

    // An untrusted certificate ends the secure connection before it opens.
    log.clear();
    ASSERT_TRUE(c.ws.connect(base("wss", "TZ_WSS_PORT") + "/hello"));
    ASSERT_TRUE(waitFor([&] { return c.closed == expectedClosed + 1; }, 15000ms));
    EXPECT_EQ(c.opened, 0);
    EXPECT_TRUE(log.has("WebSocket: " + kCertificateText) ||
                (wintest::underWine() && log.has("WebSocket: erro de rede 12157")))
        << testing::PrintToString(log.lines());
}

} // namespace
} // namespace tz
