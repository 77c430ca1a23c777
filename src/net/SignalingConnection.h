#pragma once
// The connection to a room's signaling endpoint, as the signaling session sees it: the
// WebSocket, or a test's stand-in.
#include <functional>
#include <string>

namespace tz {

// connect / send / close with the WebSocket's contract (see WebSocket.h); the handlers
// run on the connection's thread. A seam so the liveness rules can be tested without
// a network.
class ISignalingConnection {
public:
    virtual ~ISignalingConnection() = default;
    virtual bool connect(const std::string& url) = 0;
    virtual bool send(const std::string& text) = 0;
    virtual void close() = 0;

    std::function<void()> onOpen;
    std::function<void(const std::string&)> onMessage;
    std::function<void()> onClosed;
};

} // namespace tz
