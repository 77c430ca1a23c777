#pragma once
// What the network tests of both transports share: the texts the user sees for network
// failures, the URL cases both splitters must agree on, a wait for what other threads
// do, and a WebSocket whose handlers record what happened. The Linux tests
// (tests/net) and the Windows program's under Wine (tests/wine/NetWinTest.cpp) use it.
#include "net/Http.h"
#include "net/WebSocket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tz::test {

inline const std::string kTimeoutText =
    "o servidor não respondeu a tempo (internet lenta ou servidor fora do ar)";
inline const std::string kNotFoundText = "servidor não encontrado (sem internet ou endereço errado)";
inline const std::string kConnectText =
    "não foi possível conectar ao servidor (sem internet, bloqueado pelo firewall ou servidor fora do ar)";
inline const std::string kCertificateText = "falha no certificado HTTPS do servidor";

struct SplitUrlCase {
    const char* url;
    const char* host;
    uint16_t port;
    const char* target;
    bool secure;
};
// Split alike by WinHttpCrackUrl and by our own splitter.
inline constexpr SplitUrlCase kSplitUrlCases[] = {
    {"https://example.com", "example.com", 443, "", true},
    {"http://example.com:8080/api/ice?code=ABC234", "example.com", 8080, "/api/ice?code=ABC234", false},
    {"HTTP://user:pw@host/x#frag", "host", 80, "/x#frag", false},
};
inline constexpr const char* kUnsplittableUrls[] = {"",       "example.com",  "ftp://example.com",
                                                     "http://", "http:///path", "http://host:99999/"};

inline void expectSplit(const SplitUrlCase& c) {
    SCOPED_TRACE(c.url);
    auto parts = splitUrl(c.url);
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->host, c.host);
    EXPECT_EQ(parts->port, c.port);
    EXPECT_EQ(parts->target, c.target);
    EXPECT_EQ(parts->secure, c.secure);
}

// Waits on a predicate with a time-out, for events that arrive on other threads.
template <class Pred>
bool waitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A WebSocket whose handlers count the opens and ends and keep the messages.
struct RecordingWebSocket {
    RecordingWebSocket() {
        ws.onOpen = [this] { ++opened; };
        ws.onMessage = [this](const std::string& m) {
            std::lock_guard lock(mutex);
            messages.push_back(m);
        };
        ws.onClosed = [this] { ++closed; };
    }
    std::vector<std::string> received() {
        std::lock_guard lock(mutex);
        return messages;
    }
    size_t count() { return received().size(); }

    std::mutex mutex;
    std::vector<std::string> messages;
    std::atomic<int> opened{0};
    std::atomic<int> closed{0};
    WebSocket ws; // last: it goes first, so no handler runs on a member already gone
};

} // namespace tz::test
