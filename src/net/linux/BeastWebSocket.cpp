// The WebSocket transport on Boost.Beast. Each connection runs on its thread, which
// owns an io_context and runs every operation of the connection asynchronously on it,
// so reads, writes, the close handshake and a hard stop never race on the stream.
// Other threads reach the connection only by posting to that io_context, and never
// wait for it: a sender may be a thread that the connection thread is itself waiting
// for (the WebRTC library's, while a handler sets up a peer).
#include "net/WebSocketTransport.h"

#include "base/Log.h"
#include "net/Http.h"
#include "net/linux/LinuxNet.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>

#include <chrono>
#include <deque>
#include <mutex>

namespace tz {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

uint32_t winHttpCodeFor(const boost::system::error_code& ec) {
    namespace err = asio::error;
    if (ec == beast::error::timeout || ec == err::timed_out) return kNetTimeout;
    if (ec == err::host_not_found || ec == err::host_not_found_try_again || ec == err::no_data)
        return kNetNameNotResolved;
    if (ec == err::connection_refused || ec == err::network_unreachable || ec == err::host_unreachable ||
        ec == err::network_down)
        return kNetCannotConnect;
    if (ec == err::eof || ec == err::connection_reset || ec == err::connection_aborted ||
        ec == err::broken_pipe || ec == err::not_connected || ec == asio::ssl::error::stream_truncated ||
        ec == websocket::error::closed)
        return kNetConnectionError;
    if (ec.category() == err::get_ssl_category()) return kNetSecureFailure;
    return uint32_t(ec.value());
}

namespace {

constexpr auto kResolveTimeout = std::chrono::seconds(5);
constexpr auto kConnectTimeout = std::chrono::seconds(5);
constexpr auto kWriteTimeout = std::chrono::seconds(5); // WinHTTP's send time-out
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);

// One connection; every method runs on the connection's io thread.
class Connection {
public:
    virtual ~Connection() = default;
    virtual void start() = 0;
    virtual void writeAccepted() = 0; // takes the messages write() accepted, in order
    virtual void sendClose() = 0;     // after every message accepted before it
    virtual void abort() = 0;
};

class BeastTransport final : public WebSocketTransport {
public:
    void run(const UrlParts& target, WebSocketEvents& events) override;
    bool write(const std::string& text) override;
    bool sendClose() override;
    void abort() override;

    // Shared with the connection's io thread.
    std::mutex mutex; // guards the members below
    bool writable = false; // from the upgrade until the connection is over
    // Accepted by write(), in order, for the connection thread to write. A post from the
    // connection thread itself would only be queued after the running handler, behind
    // posts from other threads, so the order is kept here.
    std::deque<std::string> outbox;
    bool pullPosted = false;
    std::shared_ptr<asio::io_context> io;
    std::shared_ptr<Connection> connection;
};

template <class Ws>
class ConnectionImpl final : public Connection, public std::enable_shared_from_this<ConnectionImpl<Ws>> {
public:
    template <class... StreamArgs>
    ConnectionImpl(BeastTransport& transport, WebSocketEvents& events, asio::io_context& io, UrlParts target,
                   StreamArgs&&... args)
        : transport_(transport), events_(events), io_(io), target_(std::move(target)), resolver_(io),
          timer_(io), writeTimer_(io), stream_(std::forward<StreamArgs>(args)...) {}

    void start() override {
        if (stopped()) return finish();
        if (isReservedInvalidName(target_.host)) {
            fail(asio::error::host_not_found);
            return;
        }
        auto self = this->shared_from_this();
        timer_.expires_after(kResolveTimeout);
        timer_.async_wait([this, self](boost::system::error_code ec) {
            if (!ec) {
                resolveTimedOut_ = true;
                resolver_.cancel();
            }
        });
        resolver_.async_resolve(target_.host, std::to_string(target_.port),
                                [this, self](boost::system::error_code ec, tcp::resolver::results_type r) {
                                    timer_.cancel();
                                    if (resolveTimedOut_) ec = beast::error::timeout;
                                    if (ec) return fail(ec);
                                    onResolved(r);
                                });
    }

    void writeAccepted() override {
        const bool idle = queue_.empty();
        {
            std::lock_guard lock(transport_.mutex);
            transport_.pullPosted = false;
            if (!open_ || closeSent_) {
                transport_.outbox.clear();
                return;
            }
            for (auto& text : transport_.outbox) queue_.push_back(std::move(text));
            transport_.outbox.clear();
        }
        if (idle && !queue_.empty()) writeNext();
    }

    void sendClose() override {
        if (!open_ || closeSent_) return;
        writeAccepted();
        if (!queue_.empty()) {
            closeAfterWrites_ = true; // the last message (the owner's "end") goes first
            return;
        }
        closeSent_ = true;
        auto self = this->shared_from_this();
        stream_.async_close(websocket::close_code::normal, [self](boost::system::error_code) {});
    }

    void abort() override {
        aborted_ = true;
        boost::system::error_code ignored;
        resolver_.cancel();
        timer_.cancel();
        writeTimer_.cancel();
        beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        finish();
    }

private:
    static constexpr bool kSecure = !std::is_same_v<Ws, websocket::stream<beast::tcp_stream>>;

    bool closing() const { return events_.closing(); }
    // close() has begun: no new step may start (a step started after abort() would
    // open a fresh socket).
    bool stopped() { return aborted_ || closing(); }

    // A failure before the upgrade response: "WebSocket: {}" unless closing.
    void fail(boost::system::error_code ec) {
        if (!closing() && !aborted_) logFormat("WebSocket: {}", netErrorText(winHttpCodeFor(ec)));
        finish();
    }

    // The connection is over: nothing of it runs any more. Handlers still queued are
    // dropped with the io_context, unrun; Beast's own timers would otherwise keep the
    // loop alive until they expire.
    void finish() {
        {
            std::lock_guard lock(transport_.mutex);
            transport_.writable = false;
            transport_.outbox.clear();
        }
        open_ = false;
        queue_.clear();
        writeTimer_.cancel();
        boost::system::error_code ignored;
        beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(stream_).close();
        io_.stop();
    }

    void onResolved(const tcp::resolver::results_type& results) {
        if (stopped()) return finish();
        auto self = this->shared_from_this();
        beast::get_lowest_layer(stream_).expires_after(kConnectTimeout);
        beast::get_lowest_layer(stream_).async_connect(
            results, [this, self](boost::system::error_code ec, const tcp::endpoint&) {
                if (ec) return fail(ec);
                beast::get_lowest_layer(stream_).expires_never();
                if (stopped()) return finish();
                if constexpr (kSecure) {
                    startTls();
                } else {
                    upgrade();
                }
            });
    }

    void startTls() {
        if constexpr (kSecure) {
            auto& tls = stream_.next_layer();
            boost::system::error_code addrError;
            asio::ip::make_address(target_.host, addrError);
            if (addrError) SSL_set_tlsext_host_name(tls.native_handle(), target_.host.c_str());
            tls.set_verify_mode(asio::ssl::verify_peer);
            tls.set_verify_callback(asio::ssl::host_name_verification(target_.host));
            auto self = this->shared_from_this();
            tls.async_handshake(asio::ssl::stream_base::client, [this, self](boost::system::error_code ec) {
                if (ec) return fail(ec);
                if (stopped()) return finish();
                upgrade();
            });
        }
    }

    void upgrade() {
        stream_.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
            req.set(http::field::user_agent, kUserAgent);
        }));
        // The handshake time-out also bounds the closing handshake that Beast runs when
        // it fails a connection itself (a message over the cap).
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = kHandshakeTimeout;
        timeouts.idle_timeout = websocket::stream_base::none();
        timeouts.keep_alive_pings = false;
        stream_.set_option(timeouts);
        stream_.read_message_max(kMaxResponseBytes);
        stream_.auto_fragment(false);
        stream_.text(true);

        std::string host = target_.host.find(':') != std::string::npos ? "[" + target_.host + "]" : target_.host;
        if (target_.port != (target_.secure ? 443 : 80)) host += ":" + std::to_string(target_.port);
        std::string path = target_.target.empty() ? "/" : target_.target;
        if (path.front() != '/') path.insert(path.begin(), '/');
        auto self = this->shared_from_this();
        stream_.async_handshake(response_, host, path, [this, self](boost::system::error_code ec) {
            if (ec) {
                const unsigned status = response_.result_int();
                if (status != 0 && status != 101) {
                    if (!closing()) logFormat("WebSocket: o servidor recusou a conexão (HTTP {})", status);
                    return finish();
                }
                if (status == 101) {
                    if (!closing() && !aborted_)
                        logFormat("WebSocket: falha no upgrade ({})", netErrorText(winHttpCodeFor(ec)));
                    return finish();
                }
                return fail(ec);
            }
            {
                std::lock_guard lock(transport_.mutex);
                transport_.writable = true;
            }
            open_ = true;
            if (!events_.opened()) return finish();
            read();
        });
    }

    void read() {
        auto self = this->shared_from_this();
        stream_.async_read(buffer_, [this, self](boost::system::error_code ec, size_t) {
            if (ec) {
                if (ec == websocket::error::closed) {
                    if (!closing())
                        logFormat("WebSocket: o servidor fechou a conexão ({} {})", stream_.reason().code,
                                  std::string(stream_.reason().reason.c_str()));
                } else if (ec == websocket::error::message_too_big) {
                    logFormat("WebSocket: mensagem grande demais; conexão encerrada");
                } else if (!closing() && !aborted_) {
                    logFormat("WebSocket: conexão perdida ({})", netErrorText(winHttpCodeFor(ec)));
                }
                return finish();
            }
            if (stopped()) return finish();
            if (stream_.got_text()) {
                std::string message = beast::buffers_to_string(buffer_.data());
                buffer_.consume(buffer_.size());
                events_.received(message);
            } else {
                buffer_.consume(buffer_.size());
            }
            read();
        });
    }

    void writeNext() {
        auto self = this->shared_from_this();
        const uint64_t serial = ++writeSerial_;
        writeTimer_.expires_after(kWriteTimeout);
        writeTimer_.async_wait([this, self, serial](boost::system::error_code ec) {
            if (ec || serial != writeSerial_ || queue_.empty()) return;
            writeFailed(beast::error::timeout);
        });
        stream_.async_write(asio::buffer(queue_.front()), [this, self, serial](boost::system::error_code ec, size_t) {
            if (serial != writeSerial_ || !open_) return; // timed out or ended meanwhile
            ++writeSerial_;
            writeTimer_.cancel();
            if (ec) return writeFailed(ec);
            queue_.pop_front();
            if (!queue_.empty()) return writeNext();
            if (closeAfterWrites_) {
                closeAfterWrites_ = false;
                sendClose();
            }
        });
    }

    // A message that cannot be written leaves the stream unusable: the connection ends
    // (onClosed, so the signaling reconnects) and later sends return false.
    void writeFailed(boost::system::error_code ec) {
        if (!closing() && !aborted_) logFormat("WebSocket: falha ao enviar ({})", netErrorText(winHttpCodeFor(ec)));
        finish();
    }

    BeastTransport& transport_;
    WebSocketEvents& events_;
    asio::io_context& io_;
    UrlParts target_;
    tcp::resolver resolver_;
    asio::steady_timer timer_;
    asio::steady_timer writeTimer_;
    Ws stream_;
    beast::flat_buffer buffer_;
    websocket::response_type response_;
    std::deque<std::string> queue_; // the front one is being written
    uint64_t writeSerial_ = 0;
    bool resolveTimedOut_ = false;
    bool open_ = false;
    bool closeSent_ = false;
    bool closeAfterWrites_ = false;
    bool aborted_ = false;
};

asio::ssl::context makeTlsContext() {
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    // OpenSSL's default paths, which SSL_CERT_FILE and SSL_CERT_DIR replace when set.
    ctx.set_default_verify_paths();
    ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                    asio::ssl::context::no_sslv3);
    return ctx;
}

} // namespace

void BeastTransport::run(const UrlParts& target, WebSocketEvents& events) {
    // Declared first, so that the io_context, and with it any connection a handler
    // still holds, goes before the TLS context.
    std::unique_ptr<asio::ssl::context> tls;
    auto context = std::make_shared<asio::io_context>(1);
    std::shared_ptr<Connection> conn;
    if (target.secure) {
        tls = std::make_unique<asio::ssl::context>(makeTlsContext());
        conn = std::make_shared<ConnectionImpl<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>>(
            *this, events, *context, target, *context, *tls);
    } else {
        conn = std::make_shared<ConnectionImpl<websocket::stream<beast::tcp_stream>>>(*this, events, *context,
                                                                                      target, *context);
    }
    {
        std::lock_guard lock(mutex);
        writable = false;
        outbox.clear();
        pullPosted = false;
        io = context;
        connection = conn;
    }
    asio::post(*context, [conn] { conn->start(); });
    conn.reset();
    try {
        context->run();
    } catch (const std::exception& e) {
        logFormat("WebSocket: {}", e.what());
    }
    std::lock_guard lock(mutex);
    connection.reset();
    io.reset();
    writable = false;
    outbox.clear();
}

bool BeastTransport::write(const std::string& text) {
    std::shared_ptr<asio::io_context> context;
    std::weak_ptr<Connection> weak;
    {
        std::lock_guard lock(mutex);
        if (!writable || !connection) return false;
        outbox.push_back(text);
        if (pullPosted) return true;
        pullPosted = true;
        context = io;
        weak = connection;
    }
    asio::post(*context, [weak] {
        if (auto conn = weak.lock()) conn->writeAccepted();
    });
    return true;
}

bool BeastTransport::sendClose() {
    std::lock_guard lock(mutex);
    if (!writable || !connection || !io) return false;
    std::weak_ptr<Connection> weak = connection;
    asio::post(*io, [weak] {
        if (auto conn = weak.lock()) conn->sendClose();
    });
    return true;
}

void BeastTransport::abort() {
    std::lock_guard lock(mutex);
    if (!io || !connection) return;
    std::weak_ptr<Connection> weak = connection;
    asio::post(*io, [weak] {
        if (auto conn = weak.lock()) conn->abort();
    });
}

std::unique_ptr<WebSocketTransport> makeWebSocketTransport() { return std::make_unique<BeastTransport>(); }

} // namespace tz
