#pragma once
// The connection to a room's signaling endpoint, as the signaling session sees it.
#include "net/WebSocket.h"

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

// The thin owner of the room's WebSocket: forwards to it, and its handlers forward to
// the ones set here.
class SignalingClient final : public ISignalingConnection {
public:
    SignalingClient();
    ~SignalingClient() override;

    bool connect(const std::string& url) override { return socket_.connect(url); }
    bool send(const std::string& text) override { return socket_.send(text); }
    void close() override { socket_.close(); }

private:
    WebSocket socket_;
};

} // namespace tz
