#pragma once
// The signaling connection as the broadcast uses it: connect to a "ws://" or "wss://"
// address, send text messages, close; the outcome of a connect and every message come
// back through three handlers on the connection's own thread. The program uses the
// WebSocket client (makeWebSocketSignaling); tests script it.
#include <functional>
#include <memory>
#include <string>

namespace tz {

class ISignalingConnection {
public:
    virtual ~ISignalingConnection() = default;

    // Set once by the broadcast before any connect.
    std::function<void()> onOpen;
    std::function<void(const std::string&)> onMessage;
    std::function<void()> onClosed;

    // True only means the attempt is under way: onOpen or onClosed follows.
    virtual bool connect(const std::string& url) = 0;
    // Any thread; false while not open.
    virtual bool send(const std::string& text) = 0;
    // Ends the connection without calling onClosed; the handlers have returned when it
    // returns. Never from inside a handler.
    virtual void close() = 0;
};

std::unique_ptr<ISignalingConnection> makeWebSocketSignaling();

} // namespace tz
