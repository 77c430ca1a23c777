// The WebSocket transport on WinHTTP's WebSocket support: the connection thread
// connects, upgrades and reads with blocking calls; closing a handle makes the call
// blocked on it fail, which is how close() ends a connection.
//
// write() only queues: a writer thread of the connection does the blocking
// WinHttpWebSocketSend, in order. A sender (the WebRTC library's thread among them) is
// thus never held up by the network or by another message in flight.
#include "net/WebSocketTransport.h"

#include "base/Log.h"
#include "net/Http.h"
#include "net/win/WinText.h"

#include <windows.h>
#include <winhttp.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace tz {
namespace {

constexpr DWORD kReceiveBufferBytes = 16'384;

class WinHttpTransport final : public WebSocketTransport {
public:
    void run(const UrlParts& target, WebSocketEvents& events) override;
    bool write(const std::string& text) override;
    bool sendClose() override;
    void abort() override;

private:
    void receiveLoop(HINTERNET socket);
    void writeLoop(HINTERNET socket);
    void stopWriter();
    // Closes the stored handle if it is still this one (abort() may have taken it).
    void release(HINTERNET& stored, HINTERNET handle) {
        std::lock_guard writeLock(writeMutex_);
        std::lock_guard lock(mutex_);
        if (stored == handle) {
            WinHttpCloseHandle(handle);
            stored = nullptr;
        }
    }

    WebSocketEvents* events_ = nullptr; // the current connection's; set before the writer starts
    // Write lock (outer): held while a message is in flight, so that no handle is closed
    // under WinHttpWebSocketSend. Handle lock (inner): the handles and the writer's state.
    std::mutex writeMutex_;
    std::mutex mutex_;
    HINTERNET request_ = nullptr; // while the upgrade is in progress
    HINTERNET socket_ = nullptr;  // after the upgrade

    // The writer: messages accepted by write() wait here, in order.
    std::condition_variable outboxChanged_;
    std::deque<std::string> outbox_;
    bool writing_ = false;     // the writer holds a message it is sending
    bool writeFailed_ = false; // the connection can no longer send
    bool writerStop_ = false;
    std::thread writer_;
};

void WinHttpTransport::run(const UrlParts& target, WebSocketEvents& events) {
    events_ = &events;
    HINTERNET session = nullptr;
    HINTERNET connection = nullptr;
    auto logError = [&events](DWORD code) {
        if (!events.closing()) logFormat("WebSocket: {}", netErrorText(code));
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
        const std::wstring host = win::widen(target.host);
        connection = WinHttpConnect(session, host.c_str(), INTERNET_PORT(target.port), 0);
        if (!connection) {
            logFormat("WebSocket: {}", netErrorText(GetLastError()));
            break;
        }
        const std::wstring path = win::widen(target.target);
        HINTERNET req = WinHttpOpenRequest(connection, L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                           WINHTTP_DEFAULT_ACCEPT_TYPES, target.secure ? WINHTTP_FLAG_SECURE : 0);
        if (!req) {
            logFormat("WebSocket: {}", netErrorText(GetLastError()));
            break;
        }
        {
            std::lock_guard lock(mutex_);
            if (events.closing()) {
                WinHttpCloseHandle(req);
                break;
            }
            request_ = req;
        }
        if (!WinHttpSetOption(req, WINHTTP_OPTION_UPGRADE_TO_WEB_SOCKET, nullptr, 0) ||
            !WinHttpSendRequest(req, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
            !WinHttpReceiveResponse(req, nullptr)) {
            logError(GetLastError());
            release(request_, req);
            break;
        }
        DWORD status = 0;
        DWORD size = sizeof(status);
        if (!WinHttpQueryHeaders(req, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                 WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
            logError(GetLastError());
            release(request_, req);
            break;
        }
        if (status != 101) {
            logFormat("WebSocket: o servidor recusou a conexão (HTTP {})", status);
            release(request_, req);
            break;
        }
        HINTERNET ws = WinHttpWebSocketCompleteUpgrade(req, 0);
        if (!ws) {
            DWORD code = GetLastError();
            if (!events.closing()) logFormat("WebSocket: falha no upgrade ({})", netErrorText(code));
            release(request_, req);
            break;
        }
        release(request_, req);
        {
            std::lock_guard lock(mutex_);
            if (events.closing()) {
                WinHttpCloseHandle(ws);
                break;
            }
            socket_ = ws;
            outbox_.clear();
            writing_ = false;
            writeFailed_ = false;
            writerStop_ = false;
        }
        try {
            writer_ = std::thread([this, ws] { writeLoop(ws); });
        } catch (const std::system_error& e) {
            logFormat("WebSocket: falha ao criar o thread: {}", e.code().message());
            release(socket_, ws);
            break;
        }
        if (events.opened()) receiveLoop(ws);
        stopWriter();
        release(socket_, ws);
    } while (false);

    if (connection) WinHttpCloseHandle(connection);
    if (session) WinHttpCloseHandle(session);
}

void WinHttpTransport::receiveLoop(HINTERNET ws) {
    std::string buffer(kReceiveBufferBytes, '\0');
    std::string pending;
    while (true) {
        DWORD read = 0;
        WINHTTP_WEB_SOCKET_BUFFER_TYPE type{};
        DWORD result = WinHttpWebSocketReceive(ws, buffer.data(), DWORD(buffer.size()), &read, &type);
        if (result != NO_ERROR) {
            if (!events_->closing()) logFormat("WebSocket: conexão perdida ({})", netErrorText(result));
            return;
        }
        switch (type) {
        case WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE: {
            if (events_->closing()) return;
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
                events_->received(pending);
                pending.clear();
            }
            break;
        default: // binary messages and fragments are ignored
            break;
        }
    }
}

void WinHttpTransport::writeLoop(HINTERNET ws) {
    for (;;) {
        std::string text;
        {
            std::unique_lock lock(mutex_);
            writing_ = false;
            outboxChanged_.notify_all();
            outboxChanged_.wait(lock, [this] { return writerStop_ || !outbox_.empty(); });
            if (outbox_.empty()) return;
            text = std::move(outbox_.front());
            outbox_.pop_front();
            writing_ = true;
        }
        // The write lock marks a message in flight: sendClose(), abort() and release()
        // wait for it.
        std::lock_guard writeLock(writeMutex_);
        const DWORD result = WinHttpWebSocketSend(ws, WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE,
                                                  text.data(), DWORD(text.size()));
        if (result != NO_ERROR) {
            std::lock_guard lock(mutex_);
            if (!events_->closing()) logFormat("WebSocket: falha ao enviar ({})", netErrorText(result));
            writeFailed_ = true;
            outbox_.clear(); // the connection cannot carry them any more
        }
    }
}

void WinHttpTransport::stopWriter() {
    {
        std::lock_guard lock(mutex_);
        writerStop_ = true;
        outbox_.clear();
    }
    outboxChanged_.notify_all();
    if (writer_.joinable()) writer_.join();
}

bool WinHttpTransport::write(const std::string& text) {
    {
        std::lock_guard lock(mutex_);
        if (!socket_ || writeFailed_ || writerStop_) return false;
        outbox_.push_back(text);
    }
    outboxChanged_.notify_all();
    return true;
}

bool WinHttpTransport::sendClose() {
    {
        // Messages accepted before close (the owner's "end") go out before the close
        // frame; each send is bounded by WinHTTP's send time-out.
        std::unique_lock lock(mutex_);
        outboxChanged_.wait(lock, [this] {
            return !socket_ || writerStop_ || writeFailed_ || (outbox_.empty() && !writing_);
        });
    }
    std::lock_guard writeLock(writeMutex_);
    std::lock_guard lock(mutex_);
    if (!socket_) return false;
    return WinHttpWebSocketShutdown(socket_, WINHTTP_WEB_SOCKET_SUCCESS_CLOSE_STATUS, nullptr, 0) == NO_ERROR;
}

void WinHttpTransport::abort() {
    std::lock_guard writeLock(writeMutex_);
    std::lock_guard lock(mutex_);
    if (socket_) {
        WinHttpCloseHandle(socket_);
        socket_ = nullptr;
    }
    if (request_) {
        WinHttpCloseHandle(request_);
        request_ = nullptr;
    }
}

} // namespace

std::unique_ptr<WebSocketTransport> makeWebSocketTransport() { return std::make_unique<WinHttpTransport>(); }

} // namespace tz
