#pragma once
// A minimal WebSocket client for text messages: one connection at a time, each on a
// thread of its own that connects, upgrades, reads and reports through three handlers.
// The lifecycle is one (WebSocket.cpp); the connection itself is the platform's
// (WebSocketTransport.h): Boost.Beast (TLS through OpenSSL) on Linux, WinHTTP on Windows.
//
// Contract:
// - connect(url) takes "ws://" or "wss://" URLs; false when the URL is unusable or the
//   thread cannot start (logged). True only means the attempt is under way: the outcome
//   arrives as onOpen or onClosed.
// - onOpen, onMessage and onClosed run on the connection thread, one at a time, in
//   the order of events. onClosed reports every end that close() did not cause (a
//   refused upgrade, a lost connection, the server's close frame, a message over
//   65,536 bytes). Handlers may call send(), never close() or connect(). A handler that
//   throws is logged and the connection goes on.
// - send(text) works from any thread; false (without a log line) while not open or once
//   close() has begun, false with a log line when the send itself fails.
// - close() sends a normal close (1000), waits at most one second for the server's echo,
//   then drops the connection and joins the thread. Calls onClosed never. connect() and
//   close() belong to one controlling thread.
// - Binary messages are ignored; fragmented text messages arrive once, whole.
// The handlers are ISignalingConnection's: the signaling session sets them and uses the
// WebSocket directly.
#include "net/SignalingConnection.h"

#include <memory>
#include <string>

namespace tz {

class WebSocket final : public ISignalingConnection {
public:
    WebSocket();
    ~WebSocket() override; // close(), then the handlers go
    WebSocket(const WebSocket&) = delete;
    WebSocket& operator=(const WebSocket&) = delete;

    bool connect(const std::string& url) override;
    bool send(const std::string& text) override;
    void close() override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace tz
