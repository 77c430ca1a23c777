// The WebSocket client on WinHTTP's WebSocket support: one thread per connection that
// connects, upgrades and reads; send from any thread; an orderly close with a short
// wait for the server's answer.
//
// send() only queues: a writer thread of the connection does the blocking
// WinHttpWebSocketSend, in order. A sender (the WebRTC library's thread among them) is
// thus never held up by the network or by another message in flight.
#include "net/WebSocket.h"

#include "base/Log.h"
#include "net/Http.h"
#include "net/win/WinText.h"

#include <windows.h>
#include <winhttp.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace tz {

struct WebSocket::Impl {
    explicit Impl(WebSocket& o) : owner(o) {}

    struct Params {
        std::wstring host;
        INTERNET_PORT port = 0;
        std::wstring target;
        bool secure = false;
    };

    void run(Params params);
    void receiveLoop(HINTERNET socket);
    void writeLoop(HINTERNET socket);
    void stopWriter();
    bool isClosing() {
        std::lock_guard lock(stateMutex);
        return closing;
    }
    // Closes the stored handle if it is still this one (close() may have taken it).
    void release(HINTERNET& stored, HINTERNET handle) {
        std::lock_guard sendLock(sendMutex);
        std::lock_guard lock(stateMutex);
        if (stored == handle) {
            WinHttpCloseHandle(handle);
            stored = nullptr;
        }
    }

    WebSocket& owner;
    std::mutex sendMutex;  // outer
    std::mutex stateMutex; // inner
    std::condition_variable stopped;
    HINTERNET request = nullptr;
    HINTERNET socket = nullptr;
    bool closing = false;
    bool running = false;
    std::thread thread;

    // The writer: messages accepted by send() wait here, in order (under stateMutex).
    std::condition_variable outboxChanged;
    std::deque<std::string> outbox;
    bool writing = false;      // the writer holds a message it is sending
    bool writeFailed = false;  // the connection can no longer send
    bool writerStop = false;
    std::thread writer;
};

namespace {

constexpr DWORD kReceiveBufferBytes = 16'384;

} // namespace

void WebSocket::Impl::run(Params params) {
    HINTERNET session = nullptr;
    HINTERNET connection = nullptr;
    auto logError = [this](DWORD code) {
        if (!isClosing()) logFormat("WebSocket: {}", netErrorText(code));
    };

    do {
        const std::wstring agent = win::widen(kUserAgent);
        session = WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, 0);
        if (!session) {
            logFormat("WebSocket: {}", netErrorText(GetLastError()));
            break;
        }
        if (!WinHttpSetTimeouts(session, 5000, 5000, 5000, 0)) {
            logFormat("WebSocket: {}", netErrorText(GetLastError()));
            break;
        }
        connection = WinHttpConnect(session, params.host.c_str(), params.port, 0);
        if (!connection) {
            logFormat("WebSocket: {}", netErrorText(GetLastError()));
            break;
        }
        HINTERNET req = WinHttpOpenRequest(connection, L"GET", params.target.c_str(), nullptr, WINHTTP_NO_REFERER,
                                           WINHTTP_DEFAULT_ACCEPT_TYPES, params.secure ? WINHTTP_FLAG_SECURE : 0);
        if (!req) {
            logFormat("WebSocket: {}", netErrorText(GetLastError()));
            break;
        }
        {
            std::lock_guard lock(stateMutex);
            if (closing) {
                WinHttpCloseHandle(req);
                break;
            }
            request = req;
        }
        if (!WinHttpSetOption(req, WINHTTP_OPTION_UPGRADE_TO_WEB_SOCKET, nullptr, 0) ||
            !WinHttpSendRequest(req, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
            !WinHttpReceiveResponse(req, nullptr)) {
            logError(GetLastError());
            release(request, req);
            break;
        }
        DWORD status = 0;
        DWORD size = sizeof(status);
        if (!WinHttpQueryHeaders(req, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                 WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
            logError(GetLastError());
            release(request, req);
            break;
        }
        if (status != 101) {
            logFormat("WebSocket: o servidor recusou a conexão (HTTP {})", status);
            release(request, req);
            break;
        }
        HINTERNET ws = WinHttpWebSocketCompleteUpgrade(req, 0);
        if (!ws) {
            DWORD code = GetLastError();
            if (!isClosing()) logFormat("WebSocket: falha no upgrade ({})", netErrorText(code));
            release(request, req);
            break;
        }
        release(request, req);
        {
            std::lock_guard lock(stateMutex);
            if (closing) {
                WinHttpCloseHandle(ws);
                break;
            }
            socket = ws;
            outbox.clear();
            writing = false;
            writeFailed = false;
            writerStop = false;
        }
        try {
            writer = std::thread([this, ws] { writeLoop(ws); });
        } catch (const std::system_error& e) {
            logFormat("WebSocket: falha ao criar o thread: {}", e.code().message());
            release(socket, ws);
            break;
        }
        callWebSocketHandler("onOpen", owner.onOpen);
        receiveLoop(ws);
        stopWriter();
        release(socket, ws);
    } while (false);

    if (!isClosing()) callWebSocketHandler("onClosed", owner.onClosed);
    {
        std::lock_guard lock(stateMutex);
        running = false;
    }
    stopped.notify_all();
    if (connection) WinHttpCloseHandle(connection);
    if (session) WinHttpCloseHandle(session);
}

void WebSocket::Impl::receiveLoop(HINTERNET ws) {
    std::string buffer(kReceiveBufferBytes, '\0');
    std::string pending;
    while (true) {
        DWORD read = 0;
        WINHTTP_WEB_SOCKET_BUFFER_TYPE type{};
        DWORD result = WinHttpWebSocketReceive(ws, buffer.data(), DWORD(buffer.size()), &read, &type);
        if (result != NO_ERROR) {
            if (!isClosing()) logFormat("WebSocket: conexão perdida ({})", netErrorText(result));
            return;
        }
        switch (type) {
        case WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE: {
            if (isClosing()) return;
            USHORT code = 0;
            char reason[123] = {};
            DWORD reasonLength = 0;
            WinHttpWebSocketQueryCloseStatus(ws, &code, reason, sizeof(reason), &reasonLength);
            logFormat("WebSocket: o servidor fechou a conexão ({} {})", code, std::string(reason, reasonLength));
            return;
        }
        case WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE:
        case WINHTTP_WEB_SOCKET_UTF8_FRAGMENT_BUFFER_TYPE:
            pending.append(buffer.data(), read);
            if (pending.size() > kMaxResponseBytes) {
                logLine("WebSocket: mensagem grande demais; conexão encerrada");
                return;
            }
            if (type == WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE) {
                callWebSocketHandler("onMessage", owner.onMessage, pending);
                pending.clear();
            }
            break;
        default: // binary messages and fragments are ignored
            break;
        }
    }
}

void WebSocket::Impl::writeLoop(HINTERNET ws) {
    for (;;) {
        std::string text;
        {
            std::unique_lock lock(stateMutex);
            writing = false;
            outboxChanged.notify_all();
            outboxChanged.wait(lock, [this] { return writerStop || !outbox.empty(); });
            if (outbox.empty()) return;
            text = std::move(outbox.front());
            outbox.pop_front();
            writing = true;
        }
        // The send lock marks a message in flight: close() and release() wait for it.
        std::lock_guard sendLock(sendMutex);
        const DWORD result = WinHttpWebSocketSend(ws, WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE,
                                                  text.data(), DWORD(text.size()));
        if (result != NO_ERROR) {
            std::lock_guard lock(stateMutex);
            if (!closing) logFormat("WebSocket: falha ao enviar ({})", netErrorText(result));
            writeFailed = true;
            outbox.clear(); // the connection cannot carry them any more
        }
    }
}

void WebSocket::Impl::stopWriter() {
    {
        std::lock_guard lock(stateMutex);
        writerStop = true;
        outbox.clear();
    }
    outboxChanged.notify_all();
    if (writer.joinable()) writer.join();
}

WebSocket::WebSocket() : impl_(std::make_unique<Impl>(*this)) {}

WebSocket::~WebSocket() { close(); }

bool WebSocket::connect(const std::string& url) {
    close();
    auto parts = splitWebSocketUrl(url);
    if (!parts) {
        logLine("WebSocket: endereço inválido");
        return false;
    }
    {
        std::lock_guard lock(impl_->stateMutex);
        impl_->closing = false;
        impl_->running = true;
    }
    Impl::Params params{win::widen(parts->host), parts->port, win::widen(parts->target), parts->secure};
    try {
        impl_->thread = std::thread([this, params = std::move(params)]() mutable { impl_->run(std::move(params)); });
    } catch (const std::system_error& e) {
        logFormat("WebSocket: falha ao criar o thread: {}", e.code().message());
        std::lock_guard lock(impl_->stateMutex);
        impl_->running = false;
        return false;
    }
    return true;
}

bool WebSocket::send(const std::string& text) {
    {
        std::lock_guard lock(impl_->stateMutex);
        if (impl_->closing || !impl_->socket || impl_->writeFailed || impl_->writerStop) return false;
        impl_->outbox.push_back(text);
    }
    impl_->outboxChanged.notify_all();
    return true;
}

void WebSocket::close() {
    {
        // Messages accepted before close (the owner's "end") go out before the close
        // frame; each send is bounded by WinHTTP's send time-out.
        std::unique_lock lock(impl_->stateMutex);
        impl_->closing = true;
        impl_->outboxChanged.wait(lock, [this] {
            return !impl_->socket || impl_->writerStop || impl_->writeFailed ||
                   (impl_->outbox.empty() && !impl_->writing);
        });
    }
    bool shutdownSent = false;
    {
        std::lock_guard sendLock(impl_->sendMutex);
        std::lock_guard lock(impl_->stateMutex);
        if (impl_->socket)
            shutdownSent = WinHttpWebSocketShutdown(impl_->socket, WINHTTP_WEB_SOCKET_SUCCESS_CLOSE_STATUS,
                                                    nullptr, 0) == NO_ERROR;
    }
    if (shutdownSent) {
        std::unique_lock lock(impl_->stateMutex);
        impl_->stopped.wait_until(lock, std::chrono::steady_clock::now() + std::chrono::seconds(1),
                                  [this] { return !impl_->running; });
    }
    {
        std::lock_guard sendLock(impl_->sendMutex);
        std::lock_guard lock(impl_->stateMutex);
        if (impl_->socket) {
            WinHttpCloseHandle(impl_->socket);
            impl_->socket = nullptr;
        }
        if (impl_->request) {
            WinHttpCloseHandle(impl_->request);
            impl_->request = nullptr;
        }
    }
    if (impl_->thread.joinable()) impl_->thread.join();
}

} // namespace tz
