// The Linux side of the Windows network tests: the scripted loopback servers of the
// Linux transport's tests, started once with one scenario per path, so that the
// WinHTTP transport and WebSocket running under Wine meet the same servers.
// Prints NAME=VALUE lines (ports, the certificate file), then "ready", and serves
// until it is ended.
#include "support/TestServers.h"

#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <iostream>

using namespace tz::test;

namespace {

// What the server saw of a request, sent back as the body so that the program under
// Wine can check it.
CannedReply echoRequest(const RecordedRequest& r) {
    nlohmann::json headers = nlohmann::json::object();
    for (const auto& [name, value] : r.headers) headers[name] = value;
    return {201, nlohmann::json{{"method", r.method}, {"target", r.target}, {"body", r.body}, {"headers", headers}}.dump()};
}

std::atomic<int> lastCloseCode{0};

CannedReply httpScenario(const RecordedRequest& r) {
    const std::string& t = r.target;
    if (t.starts_with("/echo")) return echoRequest(r);
    if (t.starts_with("/status/")) return {unsigned(std::stoul(t.substr(8))), "{\"error\":\"x\"}"};
    if (t == "/exact") return {200, std::string(65'536, 'x')};
    if (t == "/over") return {200, std::string(65'537, 'x')};
    if (t == "/last-close") return {200, std::to_string(lastCloseCode.load())};
    if (t == "/slow") {
        CannedReply hang;
        hang.hang = true;
        return hang;
    }
    return {200, "{}"};
}

void readUntilGone(WsConn& c) {
    while (c.readText()) {
    }
}

void wsScenario(WsConn& c) {
    const std::string target(c.upgradeRequest().target());
    const std::string path = target.substr(0, target.find('?'));
    if (path == "/refuse") return c.refuse(403);
    if (path == "/hang-upgrade") return c.hang();
    if (!c.accept()) return;
    if (path == "/frag") {
        c.sendFragments({"{\"t\":", "\"po", "ng\"}"});
        c.sendText("after");
    } else if (path == "/cap") {
        c.sendText(std::string(65'536, 'a'));
        c.sendText(std::string(65'537, 'b'));
        c.sendText("never");
    } else if (path == "/binary") {
        c.sendBinary("\x01\x02");
        c.sendText("text");
        c.sendBinary("{\"t\":\"pong\"}");
        c.sendText("end");
    } else if (path == "/echo-close") {
        readUntilGone(c);
        lastCloseCode = c.clientCloseCode();
        return;
    } else if (path == "/hang") {
        return c.hang();
    } else if (path == "/send") {
        c.sendText("ua=" + std::string(c.upgradeRequest()[http::field::user_agent]) + ";target=" + target);
        while (auto m = c.readText()) c.sendText("got:" + *m);
        return;
    } else if (path == "/two") {
        c.sendText("first");
        c.sendText("second");
    } else if (path == "/close4001") {
        return c.closeWith(4001, "bye");
    } else if (path == "/drop") {
        return;
    } else if (path == "/hello") {
        c.sendText("secure hello");
    }
    readUntilGone(c);
}

uint16_t freePort() {
    asio::io_context io;
    tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

} // namespace

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    // Blocked before any server thread starts, so the end request reaches sigwait.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    TempDir dir;
    auto tls = makeSelfSignedCert(dir.path());
    if (!tls) {
        std::cerr << "openssl could not make a certificate\n";
        return 1;
    }
    HttpTestServer http(httpScenario);
    HttpTestServer https(httpScenario, tls);
    WsTestServer ws(wsScenario);
    WsTestServer wss(wsScenario, tls);
    std::cout << "TZ_HTTP_PORT=" << http.port() << "\n"
              << "TZ_HTTPS_PORT=" << https.port() << "\n"
              << "TZ_WS_PORT=" << ws.port() << "\n"
              << "TZ_WSS_PORT=" << wss.port() << "\n"
              << "TZ_FREE_PORT=" << freePort() << "\n"
              << "TZ_TLS_CERT=" << tls->cert << "\n"
              << "ready" << std::endl;
    int sig = 0;
    sigwait(&set, &sig);
    return 0;
}
