// The WebSocket's lifecycle, the same on every platform: one connection thread at a
// time, the handlers, which sends are accepted, and the orderly close. The connection
// itself is the platform's transport.
#include "net/WebSocket.h"

#include "base/Log.h"
#include "net/WebSocketTransport.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace tz {
namespace {

// Calls a handler if set; an exception it throws is logged and goes no further.
template <class Fn, class... Args>
void callHandler(const char* name, const Fn& handler, Args&&... args) {
    if (!handler) return;
    try {
        handler(std::forward<Args>(args)...);
    } catch (const std::exception& e) {
        logFormat("WebSocket: exceção em {}: {}", name, e.what());
    } catch (...) {
        logFormat("WebSocket: exceção em {}: {}", name, "desconhecida");
    }
}

} // namespace

struct WebSocket::Impl final : WebSocketEvents {
    explicit Impl(WebSocket& o) : owner(o), transport(makeWebSocketTransport()) {}

    bool closing() const override { return closingNow.load(); }

    bool opened() override {
        {
            std::lock_guard lock(stateMutex);
            if (closingNow) return false;
            open = true;
        }
        callHandler("onOpen", owner.onOpen);
        return true;
    }

    void received(const std::string& text) override { callHandler("onMessage", owner.onMessage, text); }

    // The connection thread.
    void run(const UrlParts& target) {
        transport->run(target, *this);
        {
            std::lock_guard lock(stateMutex);
            open = false;
        }
        if (!closingNow) callHandler("onClosed", owner.onClosed);
        {
            std::lock_guard lock(stateMutex);
            running = false;
        }
        stopped.notify_all();
    }

    WebSocket& owner;
    const std::unique_ptr<WebSocketTransport> transport;
    // Send lock (outer) and state lock (inner). A send holds the send lock until its
    // message is queued, so close() finds every accepted message ahead of its close frame.
    std::mutex sendMutex;
    std::mutex stateMutex;
    std::condition_variable stopped;
    // From the start of close() until the next connect(); written under both locks,
    // read by the transport's threads without them.
    std::atomic<bool> closingNow{false};
    bool running = false; // from connect() until the connection thread is done
    bool open = false;    // from the upgrade until the connection ended
    std::thread thread;
};

WebSocket::WebSocket() : impl_(std::make_unique<Impl>(*this)) {}

WebSocket::~WebSocket() { close(); }

bool WebSocket::connect(const std::string& url) {
    close();
    auto target = splitWebSocketUrl(url);
    if (!target) {
        logLine("WebSocket: endereço inválido");
        return false;
    }
    {
        std::lock_guard sendLock(impl_->sendMutex);
        std::lock_guard lock(impl_->stateMutex);
        impl_->closingNow = false;
        impl_->running = true;
        impl_->open = false;
    }
    try {
        impl_->thread = std::thread([impl = impl_.get(), target = std::move(*target)] { impl->run(target); });
    } catch (const std::system_error& e) {
        logFormat("WebSocket: falha ao criar o thread: {}", e.code().message());
        std::lock_guard lock(impl_->stateMutex);
        impl_->running = false;
        return false;
    }
    return true;
}

bool WebSocket::send(const std::string& text) {
    std::lock_guard sendLock(impl_->sendMutex);
    {
        std::lock_guard lock(impl_->stateMutex);
        if (impl_->closingNow || !impl_->open) return false;
    }
    return impl_->transport->write(text);
}

void WebSocket::close() {
    bool wasOpen;
    {
        std::lock_guard sendLock(impl_->sendMutex);
        std::lock_guard lock(impl_->stateMutex);
        impl_->closingNow = true;
        wasOpen = impl_->open;
    }
    // A server that answers the close frame ends the connection by itself; one that
    // does not gets a second.
    if (wasOpen && impl_->transport->sendClose()) {
        std::unique_lock lock(impl_->stateMutex);
        impl_->stopped.wait_for(lock, std::chrono::seconds(1), [this] { return !impl_->running; });
    }
    impl_->transport->abort();
    if (impl_->thread.joinable()) impl_->thread.join();
}

} // namespace tz
