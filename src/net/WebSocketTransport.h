#pragma once
// The platform's side of the WebSocket: connecting, upgrading, reading and writing one
// connection. The shared lifecycle in WebSocket.cpp owns the thread, the handlers, the
// open and closing states and the close rules, and drives the transport through this.
#include "net/Http.h"

#include <memory>
#include <string>

namespace tz {

// The lifecycle, as the transport sees it.
class WebSocketEvents {
public:
    // close() has begun (any thread): no new step of the connection may start, and its
    // failures are no longer logged.
    virtual bool closing() const = 0;
    // The upgrade succeeded (connection thread). False when close() has begun: the
    // transport then ends the connection. Otherwise sends are accepted from now on and
    // onOpen has run.
    virtual bool opened() = 0;
    // One whole text message (connection thread).
    virtual void received(const std::string& text) = 0;

protected:
    ~WebSocketEvents() = default;
};

// One per WebSocket, reused for each of its connections.
class WebSocketTransport {
public:
    virtual ~WebSocketTransport() = default;
    // The connection thread: connects, upgrades, reads until the connection ends, and
    // logs why it ended. Returns once nothing of the connection runs any more.
    virtual void run(const UrlParts& target, WebSocketEvents& events) = 0;
    // Any thread, after opened(): queues one text message behind every one accepted
    // before it, without waiting for the network. False when the connection can no
    // longer send.
    virtual bool write(const std::string& text) = 0;
    // The controlling thread, once close() has begun: a normal close (1000) after every
    // accepted message. True when the close frame is on its way, so that the server's
    // echo is worth waiting for.
    virtual bool sendClose() = 0;
    // The controlling thread: drops the connection at once; run() returns soon after.
    virtual void abort() = 0;
};

// The platform's transport.
std::unique_ptr<WebSocketTransport> makeWebSocketTransport();

} // namespace tz
