/*
 * Drives the WebSocket client against scripted servers on loopback and checks what reaches its
 * handlers, the server and the log. In most tests a script runs on a server thread while the test
 * body starts the client and polls with waitFor, because results arrive from other threads.
 * Whatever a script captures is declared before the server, whose destructor joins the script
 * threads, so the captured objects outlive them. The expected log lines are compared as exact
 * text, so rewording a message in the client means changing it here too.
 */
#include "net/WebSocket.h"

#include "LogCapture.h"
#include "NetTestSupport.h"
#include "support/TestServers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

namespace tz {
namespace {

using namespace std::chrono_literals;
using test::waitFor;
using test::WsConn;
using test::WsTestServer;
using Client = test::RecordingWebSocket;

// Accepts, then neither reads nor answers (no close echo either).
WsTestServer::Script acceptThenHang() {
    return [](WsConn& c) {
        // hang() returns only when the server stops, so the socket stays open and unread for as
        // long as the test needs it.
        if (c.accept()) c.hang();
    };
}

// Accepts, runs `then`, then reads until the client goes away.
WsTestServer::Script acceptThen(std::function<void(WsConn&)> then) {
    return [then](WsConn& c) {
        if (!c.accept()) return;
        then(c);
        // Returning from the script would make the server shut the socket down. Reading also lets
        // Beast answer the client's close frame, which acceptThenHang() deliberately prevents.
        while (c.readText()) {
        }
    };
}

TEST(WebSocket, FragmentedMessageArrivesOnceAndWhole) {
    WsTestServer server(acceptThen([](WsConn& c) {
        // Three frames form one message: {"t": then "po then ng"} join into {"t":"pong"}. The
        // separate "after" message gives stray pieces or a duplicate time to show up before the
        // comparison.
        c.sendFragments({"{\"t\":", "\"po", "ng\"}"});
        c.sendText("after");
    }));
    Client client;
    ASSERT_TRUE(client.ws.connect(server.url()));
    ASSERT_TRUE(waitFor([&] { return client.count() >= 2; }));
    EXPECT_EQ(client.received(), (std::vector<std::string>{"{\"t\":\"pong\"}", "after"}));
    EXPECT_EQ(client.opened, 1);
}

TEST(WebSocket, MessageCapEndsTheConnectionOneByteOver) {
    test::LogCapture log;
    WsTestServer server(acceptThen([](WsConn& c) {
        // The largest accepted message is 65,536 bytes. The next one, a single byte longer, must
        // end the connection, so neither it nor "never" may be delivered.
        c.sendText(std::string(65'536, 'a'));
        c.sendText(std::string(65'537, 'b'));
        c.sendText("never");
    }));
    Client client;
    ASSERT_TRUE(client.ws.connect(server.url()));
    ASSERT_TRUE(waitFor([&] { return client.closed == 1; }));
    auto got = client.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].size(), 65'536u);
    EXPECT_TRUE(log.has("WebSocket: mensagem grande demais; conexão encerrada"));
}

TEST(WebSocket, BinaryMessagesNeverReachTheHandler) {
    WsTestServer server(acceptThen([](WsConn& c) {
        // The second binary payload is the same JSON a text message could carry, so only the frame
        // type can keep it from the handler. The text messages around it show that the connection
        // survives binary data.
        c.sendBinary("\x01\x02");
        c.sendText("text");
        c.sendBinary("{\"t\":\"pong\"}");
        c.sendText("end");
    }));
    Client client;
    ASSERT_TRUE(client.ws.connect(server.url()));
    ASSERT_TRUE(waitFor([&] { return client.count() >= 2; }));
    EXPECT_EQ(client.received(), (std::vector<std::string>{"text", "end"}));
}

TEST(WebSocket, RefusedUpgradeIsLoggedAndReportedClosed) {
    test::LogCapture log;
    WsTestServer server([](WsConn& c) { c.refuse(403); });
    Client client;
    // connect() returns true even though the upgrade will be refused: the refusal is reported
    // later through the closed count, without an opened one.
    ASSERT_TRUE(client.ws.connect(server.url()));
    ASSERT_TRUE(waitFor([&] { return client.closed == 1; }, 15000ms)) << testing::PrintToString(log.lines());
    EXPECT_EQ(client.opened, 0);
    EXPECT_TRUE(log.has("WebSocket: o servidor recusou a conexão (HTTP 403)")) << testing::PrintToString(log.lines());
}

TEST(WebSocket, CloseWithTheServersEcho) {
    std::atomic<int> code{0};
    test::LogCapture log;
    WsTestServer server([&](WsConn& c) {
        if (!c.accept()) return;
        // The client's close frame ends this loop, and Beast sends the echo while reading it. Only
        // after that does clientCloseCode() hold the client's code.
        while (c.readText()) {
        }
        code = c.clientCloseCode();
    });
    Client client;
    ASSERT_TRUE(client.ws.connect(server.url()));
    ASSERT_TRUE(waitFor([&] { return client.opened == 1; }));
    auto started = std::chrono::steady_clock::now();
    // close() blocks until the echo or its time limit, so timing the call shows which of the two
    // ended it.
    client.ws.close();
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, 900ms); // ended on the echo, not on the one-second limit
    // The script stores the code on the server's thread, possibly a little after close() has
    // returned here.
    ASSERT_TRUE(waitFor([&] { return code != 0; }));
    EXPECT_EQ(code, 1000);
    // A close asked for by this side is not reported as a lost connection and leaves nothing in
    // the log.
    EXPECT_EQ(client.closed, 0);
    EXPECT_TRUE(log.lines().empty());
}

TEST(WebSocket, CloseWithoutEchoGivesUpAfterOneSecond) {
    test::LogCapture log;
    WsTestServer server(acceptThenHang());
    Client client;
    ASSERT_TRUE(client.ws.connect(server.url()));
    ASSERT_TRUE(waitFor([&] { return client.opened == 1; }));
    auto started = std::chrono::steady_clock::now();
    client.ws.close();
    auto took = std::chrono::steady_clock::now() - started;
    // The lower bound sits slightly under the one-second limit to allow for timer differences; the
    // upper one is wide so that a busy machine does not fail the test.
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 5s);
    EXPECT_EQ(client.closed, 0);
    EXPECT_TRUE(log.lines().empty());
}

TEST(WebSocket, CloseDuringTheUpgradeEndsQuietly) {
    test::LogCapture log;
    std::atomic<bool> requested{false};
    WsTestServer server([&](WsConn& c) {
        // The script starts once the upgrade request has been read. Setting the flag and then
        // hanging leaves the client waiting for an answer, which is the moment close() has to
        // interrupt.
        requested = true;
        c.hang();
    });
    Client client;
    ASSERT_TRUE(client.ws.connect(server.url()));
    ASSERT_TRUE(waitFor([&] { return requested.load(); }));
    client.ws.close();
    EXPECT_EQ(client.opened, 0);
    EXPECT_EQ(client.closed, 0);
    EXPECT_TRUE(log.lines().empty());
}

TEST(WebSocket, SendOnlyWhileOpen) {
    test::LogCapture log;
    std::mutex mutex;
    std::vector<std::string> got;
    std::string userAgent, target;
    WsTestServer server([&](WsConn& c) {
        {
            // The script runs on a server thread, so the mutex guards these strings and the
            // message list against the test body. The block releases it before accept() and the
            // reading loop, which may wait for a long time.
            std::lock_guard lock(mutex);
            userAgent = std::string(c.upgradeRequest()[test::http::field::user_agent]);
            target = std::string(c.upgradeRequest().target());
        }
        if (!c.accept()) return;
        while (auto m = c.readText()) {
            std::lock_guard lock(mutex);
            got.push_back(*m);
        }
    });
    Client client;
    EXPECT_FALSE(client.ws.send("too early"));
    // Set before connect() so that the handler is in place when the connection opens.
    client.ws.onOpen = [&] { client.ws.send("from onOpen"); };
    ASSERT_TRUE(client.ws.connect(server.url("/ws?code=ABC234&token=t")));
    // The arrival of the onOpen message proves that the connection is open, so the next send() is
    // expected to succeed.
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard lock(mutex);
        return !got.empty();
    }));
    EXPECT_TRUE(client.ws.send("{\"t\":\"ping\"}"));
    // Both messages must have arrived before close(), which keeps this test apart from the one
    // about messages still queued at closing.
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard lock(mutex);
        return got.size() == 2;
    }));
    client.ws.close();
    EXPECT_FALSE(client.ws.send("too late"));
    std::lock_guard lock(mutex);
    EXPECT_EQ(got, (std::vector<std::string>{"from onOpen", "{\"t\":\"ping\"}"}));
    EXPECT_EQ(userAgent, "VazezIzidar/0.6.2");
    EXPECT_EQ(target, "/ws?code=ABC234&token=t");
    EXPECT_TRUE(log.lines().empty());
}

// Reads every text message of the connection into `got`, then the client's close code.
struct Recorder {
    // The returned script keeps a pointer to this object, so a Recorder must be declared before
    // the server that runs it.
    WsTestServer::Script script() {
        return [this](WsConn& c) {
            if (!c.accept()) return;
            // Gives the client one message to receive: tests use it to start their handler or to
            // learn that the connection is open.
            c.sendText("go");
            while (auto m = c.readText()) {
                std::lock_guard lock(mutex);
                got.push_back(*m);
            }
            // Stored after the last message, so a nonzero code also tells a waiting test that the
            // list is complete.
            closeCode = c.clientCloseCode();
        };
    }
    std::vector<std::string> messages() {
        // Returns a copy made under the lock, because the server's thread may still be appending.
        std::lock_guard lock(mutex);
        return got;
    }
    std::mutex mutex;
    std::vector<std::string> got;
    std::atomic<int> closeCode{0};
};

// The shape of a viewer's arrival: a handler on the connection thread waits for another
// thread (the WebRTC library's) that is sending at that moment. The other thread must
// neither wait for the busy connection thread nor lose its message.
TEST(WebSocket, SendFromAnotherThreadWhileAHandlerWaitsForIt) {
    test::LogCapture log;
    Recorder recorder;
    WsTestServer server(recorder.script());
    Client client;
    std::atomic<int> otherResult{-1};
    // Runs when the recorder's "go" arrives. It stays inside the handler while the other thread
    // sends, so a send() that needed this thread to be free would not finish in time.
    client.ws.onMessage = [&](const std::string&) {
        client.ws.send("from the handler, first");
        std::promise<bool> sent;
        std::thread other([&] { sent.set_value(client.ws.send("from another thread")); });
        auto result = sent.get_future();
        // The result tells the cases apart: 1 means the other send was accepted, 0 that it
        // returned false, and -1 that it had not finished within ten seconds.
        if (result.wait_for(10s) == std::future_status::ready) otherResult = result.get() ? 1 : 0;
        other.join();
        client.ws.send("from the handler, last");
    };
    ASSERT_TRUE(client.ws.connect(server.url()));
    // Longer than the ten seconds the handler may wait, so a stuck send shows as a wrong result
    // and not just as a timeout here.
    ASSERT_TRUE(waitFor([&] { return recorder.messages().size() >= 3; }, 15000ms));
    EXPECT_EQ(otherResult, 1);
    // The handler sends its last message only after joining the other thread, so exactly one order
    // is right.
    EXPECT_EQ(recorder.messages(), (std::vector<std::string>{"from the handler, first", "from another thread",
                                                             "from the handler, last"}));
    EXPECT_TRUE(log.lines().empty()) << testing::PrintToString(log.lines());
}

// Messages accepted by send() before close() reach the server ahead of the close frame
// (the room owner's "end" is sent just before the transmission closes the connection).
TEST(WebSocket, MessagesSentBeforeCloseGoOutFirst) {
    Recorder recorder;
    WsTestServer server(recorder.script());
    Client client;
    ASSERT_TRUE(client.ws.connect(server.url()));
    // Waits for "go", so the sends below start on an open connection.
    ASSERT_TRUE(waitFor([&] { return client.count() == 1; }));
    const std::string filler(4000, 'x');
    // About 400 KB in total, handed over much faster than one message at a time would be
    // confirmed, so close() is likely to find messages still waiting. The number at the front of
    // each makes a lost or reordered one visible.
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(client.ws.send(std::to_string(i) + filler));
    ASSERT_TRUE(client.ws.send("{\"t\":\"end\"}"));
    client.ws.close();
    // The close code is stored after the final read, so the messages can be compared without
    // waiting again.
    ASSERT_TRUE(waitFor([&] { return recorder.closeCode != 0; }));
    EXPECT_EQ(recorder.closeCode, 1000);
    const auto got = recorder.messages();
    ASSERT_EQ(got.size(), 101u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(got[size_t(i)], std::to_string(i) + filler);
    EXPECT_EQ(got.back(), "{\"t\":\"end\"}");
}

// A server that stops reading: the write that cannot finish fails like WinHTTP's send
// time-out, with its log line; the connection ends and later sends say false.
TEST(WebSocket, WriteThatCannotFinishFailsAndEndsTheConnection) {
    test::LogCapture log;
    WsTestServer server(acceptThenHang());
    Client client;
    ASSERT_TRUE(client.ws.connect(server.url()));
    ASSERT_TRUE(waitFor([&] { return client.opened == 1; }));
    const std::string big(60'000, 'y');
    // Far more than the two sockets' buffers can take.
    for (int i = 0; i < 600 && client.closed == 0; ++i) client.ws.send(big);
    // The failure comes from a time limit on the write, so this wait is longer than the default.
    ASSERT_TRUE(waitFor([&] { return client.closed == 1; }, 20000ms)) << testing::PrintToString(log.lines());
    EXPECT_TRUE(log.has("WebSocket: falha ao enviar (o servidor não respondeu a tempo (internet lenta ou "
                        "servidor fora do ar))"))
        << testing::PrintToString(log.lines());
    EXPECT_FALSE(client.ws.send("after the failure"));
}

TEST(WebSocket, ThrowingHandlerIsLoggedAndSurvived) {
    test::LogCapture log;
    WsTestServer server(acceptThen([](WsConn& c) {
        c.sendText("first");
        c.sendText("second");
    }));
    Client client;
    std::atomic<int> calls{0};
    // Only the first call throws, before anything is stored. The second stores its text in the
    // client's own list under its mutex, where count() and received() look.
    client.ws.onMessage = [&](const std::string& m) {
        if (++calls == 1) throw std::runtime_error("boom");
        std::lock_guard lock(client.mutex);
        client.messages.push_back(m);
    };
    ASSERT_TRUE(client.ws.connect(server.url()));
    ASSERT_TRUE(waitFor([&] { return client.count() == 1; }));
    EXPECT_EQ(client.received()[0], "second");
    EXPECT_TRUE(log.has("WebSocket: exceção em onMessage: boom"));
    // An exception in a handler must not end the connection.
    EXPECT_EQ(client.closed, 0);
}

TEST(WebSocket, ServerCloseFrameAndLostConnection) {
    {
        test::LogCapture log;
        // The close code and reason sent by the server must both appear in the log line.
        WsTestServer server([](WsConn& c) {
            if (c.accept()) c.closeWith(4001, "bye");
        });
        Client client;
        ASSERT_TRUE(client.ws.connect(server.url()));
        ASSERT_TRUE(waitFor([&] { return client.closed == 1; }));
        EXPECT_TRUE(log.has("WebSocket: o servidor fechou a conexão (4001 bye)"));
    }
    {
        test::LogCapture log;
        // With the script over, the server shuts the socket down without a close frame, which the
        // client must report differently from the orderly close above.
        WsTestServer server([](WsConn& c) { c.accept(); }); // drops the TCP connection
        Client client;
        ASSERT_TRUE(client.ws.connect(server.url()));
        ASSERT_TRUE(waitFor([&] { return client.closed == 1; }));
        // The upgrade had finished before the drop, so the opening is counted as well.
        EXPECT_EQ(client.opened, 1);
        EXPECT_TRUE(log.hasSubstring("WebSocket: conexão perdida (")) << testing::PrintToString(log.lines());
    }
}

TEST(WebSocket, UnusableUrlsAndUnreachableServers) {
    test::LogCapture log;
    Client client;
    // In order: a wrong scheme, a missing colon, an empty string, no host, and a port without a
    // host. These are refused by connect() itself, with one log line each.
    for (const char* url : {"http://127.0.0.1/ws", "ws//x", "", "ws://", "wss://:443/"}) {
        EXPECT_FALSE(client.ws.connect(url)) << url;
    }
    EXPECT_EQ(log.count("WebSocket: endereço inválido"), 5u);

    uint16_t freePort;
    {
        // Port 0 lets the system pick a free port. Leaving the block closes the acceptor, so
        // nothing should be listening there when the client tries it.
        test::asio::io_context io;
        test::tcp::acceptor a(io, {test::asio::ip::make_address("127.0.0.1"), 0});
        freePort = a.local_endpoint().port();
    }
    log.clear();
    // A well-formed address is accepted even if nobody answers; the failure arrives later through
    // the closed count.
    ASSERT_TRUE(client.ws.connect("ws://127.0.0.1:" + std::to_string(freePort) + "/ws"));
    ASSERT_TRUE(waitFor([&] { return client.closed == 1; }));
    EXPECT_TRUE(log.has("WebSocket: não foi possível conectar ao servidor (sem internet, bloqueado pelo "
                        "firewall ou servidor fora do ar)"));

    log.clear();
    // The .invalid domain is reserved and does not resolve, so this fails at the name lookup.
    ASSERT_TRUE(client.ws.connect("wss://room.example.invalid/ws"));
    // The same client is used again and its count continues: one for the refused port, two for the
    // unknown name.
    ASSERT_TRUE(waitFor([&] { return client.closed == 2; }));
    EXPECT_TRUE(log.has("WebSocket: servidor não encontrado (sem internet ou endereço errado)"));
}

// Points OpenSSL's default trust store at one file for the life of the object.
class TrustOnly {
public:
    explicit TrustOnly(const std::string& file) {
        // Copied into a string because the setenv() below may invalidate the pointer returned by
        // getenv().
        if (const char* old = std::getenv("SSL_CERT_FILE")) old_ = old;
        // The environment belongs to the whole process, so connections started while the object
        // lives are affected, not just one client.
        setenv("SSL_CERT_FILE", file.c_str(), 1);
    }
    ~TrustOnly() {
        // A variable that was not set before is removed again, since an empty value is not the
        // same as none.
        if (old_) setenv("SSL_CERT_FILE", old_->c_str(), 1);
        else unsetenv("SSL_CERT_FILE");
    }

private:
    std::optional<std::string> old_;
};

TEST(WebSocket, SecureConnectionsVerifyCertificateAndName) {
    test::TempDir dir;
    auto tls = test::makeSelfSignedCert(dir.path());
    ASSERT_TRUE(tls);
    // One server serves both halves below, so the only thing that changes between them is the
    // client's trust.
    WsTestServer server(acceptThen([](WsConn& c) { c.sendText("secure hello"); }), tls);

    {
        test::LogCapture log;
        Client client; // the system store does not know this certificate
        ASSERT_TRUE(client.ws.connect(server.url()));
        ASSERT_TRUE(waitFor([&] { return client.closed == 1; }));
        EXPECT_TRUE(log.has("WebSocket: falha no certificado HTTPS do servidor"));
        // The TLS handshake fails before any upgrade request, so the connection must not count as
        // opened.
        EXPECT_EQ(client.opened, 0);
    }
    // Created only now; any earlier and the first half would accept the certificate.
    TrustOnly trust(tls->cert);
    {
        Client client;
        ASSERT_TRUE(client.ws.connect(server.url()));
        ASSERT_TRUE(waitFor([&] { return client.count() == 1; }));
        EXPECT_EQ(client.received()[0], "secure hello");
        client.ws.close();
    }
}

TEST(WebSocket, TrustedCertificateForAnotherNameFails) {
    test::TempDir dir;
    // The certificate names only other.example while the client connects to 127.0.0.1. It is
    // trusted below, so the mismatch in the name is the only reason left to fail.
    auto tls = test::makeSelfSignedCert(dir.path(), "DNS:other.example", "other");
    ASSERT_TRUE(tls);
    WsTestServer server(acceptThen([](WsConn& c) { c.sendText("hello"); }), tls);
    TrustOnly trust(tls->cert);
    test::LogCapture log;
    Client client;
    ASSERT_TRUE(client.ws.connect(server.url()));
    ASSERT_TRUE(waitFor([&] { return client.closed == 1; }));
    EXPECT_EQ(client.opened, 0);
    EXPECT_TRUE(log.has("WebSocket: falha no certificado HTTPS do servidor")) << testing::PrintToString(log.lines());
}

} // namespace
} // namespace tz
