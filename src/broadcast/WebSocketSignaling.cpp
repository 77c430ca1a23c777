#include "broadcast/SignalingConnection.h"

#if __has_include("net/WebSocket.h")
#include "net/WebSocket.h"
#define TZ_HAVE_WEBSOCKET 1
#else
#include "settings/Log.h"
#endif

namespace tz {

namespace {

#if TZ_HAVE_WEBSOCKET
// The WebSocket's handlers run on its connection thread and forward to ours.
class WebSocketSignaling final : public ISignalingConnection {
public:
    WebSocketSignaling() {
        socket_.onOpen = [this] {
            if (onOpen) onOpen();
        };
        socket_.onMessage = [this](const std::string& text) {
            if (onMessage) onMessage(text);
        };
        socket_.onClosed = [this] {
            if (onClosed) onClosed();
        };
    }
    ~WebSocketSignaling() override { socket_.close(); }

    bool connect(const std::string& url) override { return socket_.connect(url); }
    bool send(const std::string& text) override { return socket_.send(text); }
    void close() override { socket_.close(); }

private:
    WebSocket socket_;
};
#else
// Builds where the WebSocket client is not in the tree yet: every attempt fails.
class WebSocketSignaling final : public ISignalingConnection {
public:
    bool connect(const std::string&) override {
        logLine("WebSocket: cliente indisponível nesta compilação");
        return false;
    }
    bool send(const std::string&) override { return false; }
    void close() override {}
};
#endif

} // namespace

std::unique_ptr<ISignalingConnection> makeWebSocketSignaling() {
    return std::make_unique<WebSocketSignaling>();
}

} // namespace tz
