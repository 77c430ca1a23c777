/*
 * Gives network tests real TCP and TLS peers built on blocking Asio and Beast calls. A shared base
 * accepts connections and gives each a thread, which calls the derived server's serve(): one
 * variant loops over HTTP requests and asks a handler for each reply, the other reads the upgrade
 * request and hands the connection to a script. Handlers and scripts therefore run outside the
 * test's thread and must guard what they share with it. Stopping wakes the blocked calls and joins
 * the threads, so it has to happen while the derived object still exists.
 */
#pragma once
// Small scripted servers on 127.0.0.1 for the network tests: an HTTP(S) server whose
// answers a test chooses per request, and a WebSocket server that runs a test's script
// for each connection. Each binds a free loopback port and stops in its destructor.
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tz::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// A fresh folder under the system's temporary folder, removed at the end.
class TempDir {
public:
    TempDir() {
        // mkdtemp() replaces the six X characters in place, so it needs a writable string and not
        // a literal.
        std::string pattern = (std::filesystem::temp_directory_path() / "tz-net-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~TempDir() {
        // The error_code form does not throw for a failed removal, which matters in a destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

struct TlsFiles {
    std::string cert;
    std::string key;
};

// A self-signed certificate (by default for 127.0.0.1 and localhost), made with the
// openssl tool.
inline std::optional<TlsFiles> makeSelfSignedCert(const std::filesystem::path& dir,
                                                  const std::string& names = "DNS:localhost,IP:127.0.0.1",
                                                  const std::string& stem = "cert") {
    TlsFiles f{(dir / (stem + ".pem")).string(), (dir / (stem + "-key.pem")).string()};
    // -nodes leaves the key unencrypted, so the server can load it without a passphrase. The
    // tool's output is discarded; a caller learns of a failure only from the empty result.
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                      "-days 2 -subj /CN=localhost -addext subjectAltName=" + names + " "
                      "-keyout '" + f.key + "' -out '" + f.cert + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return std::nullopt;
    return f;
}

// Base: an accept loop on its own thread, one thread per connection, and a way to wake
// every blocking call when the server stops.
class LoopbackServer {
public:
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    uint16_t port() const { return port_; }

protected:
    // Listening begins here, before the accept thread exists. A client may connect as soon as it
    // knows the port, and the system queues it until the loop starts.
    explicit LoopbackServer(std::optional<TlsFiles> tls) {
        if (tls) {
            tls_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
            tls_->use_certificate_chain_file(tls->cert);
            tls_->use_private_key_file(tls->key, asio::ssl::context::pem);
        }
        acceptor_.open(tcp::v4());
        acceptor_.set_option(asio::socket_base::reuse_address(true));
        acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
        acceptor_.listen();
        // The bind asked for port 0, so the number the system chose has to be read back.
        port_ = acceptor_.local_endpoint().port();
    }

    // Derived classes call start() at the end of their constructor and stop() first
    // thing in their destructor.
    void start() {
        // The thread ends up calling the virtual serve(), which must not happen before the derived
        // object and its members are ready.
        acceptThread_ = std::thread([this] { acceptLoop(); });
    }
    void stop() {
        // A second call returns at once, so only one caller does the joining.
        if (stopping_.exchange(true)) return;
        {
            std::lock_guard lock(mutex_);
            // shutdown() wakes a thread blocked on the socket but leaves the descriptor open;
            // closing it remains the job of the connection's own thread.
            for (int fd : openSockets_) ::shutdown(fd, SHUT_RDWR);
        }
        // The flag was set before the mutex was taken above. A thread in hangUntilStop() either
        // sees it in its check or is already waiting by now, so this wake-up cannot be missed.
        stopCv_.notify_all();
        // Wake the blocking accept.
        try {
            // The connection makes accept() return; the loop then finds the stop flag set and
            // leaves without starting a thread.
            tcp::socket wake(io_);
            wake.connect({asio::ip::make_address("127.0.0.1"), port_});
        } catch (...) {
        }
        // Joined first because this thread adds to connections_; afterwards the list can be walked
        // without the lock. Holding the lock here would block connection threads, which need it to
        // finish.
        if (acceptThread_.joinable()) acceptThread_.join();
        for (auto& t : connections_)
            if (t.joinable()) t.join();
    }

    // Called on the connection's own thread. Returning or throwing ends that connection.
    virtual void serve(tcp::socket& socket) = 0;

    // Blocks a connection until the server stops (a server that never answers).
    void hangUntilStop() {
        std::unique_lock lock(mutex_);
        stopCv_.wait(lock, [this] { return stopping_.load(); });
    }
    bool stopping() const { return stopping_; }
    asio::ssl::context* tls() { return tls_.get(); }

private:
    void acceptLoop() {
        while (!stopping_) {
            tcp::socket socket(io_);
            boost::system::error_code ec;
            acceptor_.accept(socket, ec);
            if (ec || stopping_) break;
            std::lock_guard lock(mutex_);
            // The handle is noted before the socket moves into the thread, since the moved-from
            // object no longer has it.
            openSockets_.push_back(socket.native_handle());
            connections_.emplace_back([this, s = std::move(socket)]() mutable {
                // An exception leaving a thread function would terminate the whole test program.
                try {
                    serve(s);
                } catch (...) {
                }
                boost::system::error_code ignored;
                s.shutdown(tcp::socket::shutdown_both, ignored);
                std::lock_guard lock(mutex_);
                // The handle leaves the list and is closed under one lock. Otherwise stop() could
                // shut down a number the system had already given to another socket.
                std::erase(openSockets_, s.native_handle());
                s.close(ignored);
            });
        }
    }

    // Only blocking calls are made, so nothing runs this context. It is declared before the
    // acceptor, which is built from it.
    asio::io_context io_;
    tcp::acceptor acceptor_{io_};
    uint16_t port_ = 0;
    std::unique_ptr<asio::ssl::context> tls_;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::condition_variable stopCv_;
    std::vector<int> openSockets_;
    std::thread acceptThread_;
    // Finished threads stay in the list until stop() joins them.
    std::vector<std::thread> connections_;
};

struct RecordedRequest {
    std::string method;
    std::string target;
    std::string body;
    // When a header is repeated, the last value is the one kept.
    std::map<std::string, std::string> headers; // names in lower case
    bool has(const std::string& lowerName) const { return headers.count(lowerName) != 0; }
    // Takes the name in lower case. A missing header and an empty one both give an empty string;
    // has() tells them apart.
    std::string header(const std::string& lowerName) const {
        auto it = headers.find(lowerName);
        return it == headers.end() ? std::string() : it->second;
    }
};

struct CannedReply {
    unsigned status = 200;
    std::string body;
    // When set, status and body are ignored and the connection stays open until the server stops.
    bool hang = false; // accept the request and never answer
};

class HttpTestServer final : public LoopbackServer {
public:
    using Handler = std::function<CannedReply(const RecordedRequest&)>;

    explicit HttpTestServer(Handler handler, std::optional<TlsFiles> tls = std::nullopt)
        : LoopbackServer(tls), handler_(std::move(handler)), secure_(tls.has_value()) {
        // Comes last because a connection may use handler_ as soon as the accept loop runs.
        start();
    }
    ~HttpTestServer() { stop(); }

    std::string url() const {
        return std::string(secure_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
    }
    std::vector<RecordedRequest> requests() const {
        // Returns a copy under the lock, as connection threads may be adding requests.
        std::lock_guard lock(recordMutex_);
        return requests_;
    }

private:
    void serve(tcp::socket& socket) override {
        if (tls()) {
            // The TLS stream only refers to the socket, which the connection's thread still owns
            // and closes.
            beast::ssl_stream<tcp::socket&> stream(socket, *tls());
            boost::system::error_code ec;
            stream.handshake(asio::ssl::stream_base::server, ec);
            // A client that rejects the certificate during the handshake ends here, with no
            // request recorded.
            if (ec) return;
            serveStream(stream);
        } else {
            serveStream(socket);
        }
    }

    template <class Stream>
    void serveStream(Stream& stream) {
        // Shared by all requests of a connection: a read may already take in the start of the next
        // request, which would be lost with a new buffer each time.
        beast::flat_buffer buffer;
        while (!stopping()) {
            http::request<http::string_body> req;
            boost::system::error_code ec;
            http::read(stream, buffer, req, ec);
            if (ec) return;
            RecordedRequest r;
            r.method = std::string(req.method_string());
            r.target = std::string(req.target());
            r.body = req.body();
            for (const auto& field : req) {
                std::string name(field.name_string());
                // The cast is needed because tolower() is undefined for negative char values.
                for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
                r.headers[name] = std::string(field.value());
            }
            {
                // Recorded before the handler runs, so a request is visible even if its reply
                // hangs. The lock is released first, so a handler may call requests() itself.
                std::lock_guard lock(recordMutex_);
                requests_.push_back(r);
            }
            CannedReply reply = handler_(r);
            if (reply.hang) {
                hangUntilStop();
                return;
            }
            // 11 is Beast's notation for HTTP/1.1.
            http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
            res.set(http::field::content_type, "application/json");
            res.body() = reply.body;
            // Sets Content-Length, which tells the client where the body ends while the connection
            // stays open for another request.
            res.prepare_payload();
            http::write(stream, res, ec);
            if (ec) return;
        }
    }

    Handler handler_;
    bool secure_;
    mutable std::mutex recordMutex_;
    std::vector<RecordedRequest> requests_;
};

// One WebSocket connection as the server sees it; the test's script drives it.
class WsConn {
public:
    virtual ~WsConn() = default;
    virtual const http::request<http::string_body>& upgradeRequest() const = 0;
    virtual bool accept() = 0;
    virtual void refuse(unsigned status) = 0;
    virtual bool sendText(const std::string& text) = 0;
    virtual bool sendFragments(const std::vector<std::string>& parts) = 0;
    virtual bool sendBinary(const std::string& data) = 0;
    // Next text message from the client; nothing once the connection has ended.
    virtual std::optional<std::string> readText() = 0;
    virtual void closeWith(uint16_t code, const std::string& reason) = 0;
    // The code of the client's close frame once readText() has returned nothing.
    virtual uint16_t clientCloseCode() const = 0;
    // Keep the connection without reading: a close frame from the client gets no echo.
    virtual void hang() = 0;
};

class WsTestServer final : public LoopbackServer {
public:
    using Script = std::function<void(WsConn&)>;

    explicit WsTestServer(Script script, std::optional<TlsFiles> tls = std::nullopt)
        : LoopbackServer(tls), script_(std::move(script)), secure_(tls.has_value()) {
        start();
    }
    ~WsTestServer() { stop(); }

    std::string url(const std::string& target = "/ws") const {
        // The numeric host matches the IP entry in the default certificate from
        // makeSelfSignedCert().
        return std::string(secure_ ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port()) + target;
    }
    int connections() const { return connections_.load(); }

private:
    template <class Stream>
    class Conn final : public WsConn {
    public:
        // The extra arguments build the layer under the WebSocket: a socket for a plain
        // connection, a socket and a TLS context for a secure one.
        template <class... Args>
        Conn(WsTestServer& server, Args&&... args) : server_(server), ws_(std::forward<Args>(args)...) {}

        auto& layer() { return ws_.next_layer(); }
        bool readRequest() {
            boost::system::error_code ec;
            // Read separately from the handshake so that a script can look at the request, or
            // refuse it, before accept() completes the upgrade from the same parsed request.
            http::read(ws_.next_layer(), buffer_, request_, ec);
            return !ec;
        }
        const http::request<http::string_body>& upgradeRequest() const override { return request_; }
        bool accept() override {
            boost::system::error_code ec;
            ws_.accept(request_, ec);
            return !ec;
        }
        void refuse(unsigned status) override {
            // No WebSocket exists yet, so the refusal is an ordinary HTTP response written to the
            // layer below.
            http::response<http::string_body> res{static_cast<http::status>(status), 11};
            res.body() = "refused";
            res.prepare_payload();
            boost::system::error_code ec;
            http::write(ws_.next_layer(), res, ec);
        }
        bool sendText(const std::string& text) override {
            boost::system::error_code ec;
            ws_.text(true);
            ws_.write(asio::buffer(text), ec);
            return !ec;
        }
        bool sendFragments(const std::vector<std::string>& parts) override {
            boost::system::error_code ec;
            ws_.text(true);
            // Keeps Beast from splitting the parts further, so each becomes one frame. The setting
            // stays off for the rest of the connection.
            ws_.auto_fragment(false);
            // Only the last part carries the final flag: three parts are written with false,
            // false, true. An empty list sends nothing.
            for (size_t i = 0; i < parts.size() && !ec; ++i)
                ws_.write_some(i + 1 == parts.size(), asio::buffer(parts[i]), ec);
            return !ec;
        }
        bool sendBinary(const std::string& data) override {
            boost::system::error_code ec;
            ws_.binary(true);
            ws_.write(asio::buffer(data), ec);
            ws_.text(true);
            return !ec;
        }
        std::optional<std::string> readText() override {
            // Binary messages are skipped by reading again. A close frame, which Beast answers
            // during the read, ends the loop just as a lost connection does.
            while (true) {
                beast::flat_buffer buf;
                boost::system::error_code ec;
                ws_.read(buf, ec);
                if (ec) return std::nullopt;
                if (ws_.got_text()) return beast::buffers_to_string(buf.data());
            }
        }
        void closeWith(uint16_t code, const std::string& reason) override {
            boost::system::error_code ec;
            // The cast lets a script use application codes such as 4001, which have no name in
            // Beast's enum.
            ws_.close(websocket::close_reason(static_cast<websocket::close_code>(code), reason), ec);
            // Drain until the client's echo arrives.
            beast::flat_buffer buf;
            while (!ec) ws_.read(buf, ec);
        }
        void hang() override { server_.hangUntilStop(); }
        // Beast fills the reason when a close frame arrives; without one the code stays 0.
        uint16_t clientCloseCode() const override { return ws_.reason().code; }

    private:
        WsTestServer& server_;
        websocket::stream<Stream> ws_;
        beast::flat_buffer buffer_;
        http::request<http::string_body> request_;
    };

    void serve(tcp::socket& socket) override {
        // Counted before any handshake, so connections that fail TLS or the upgrade are included.
        ++connections_;
        if (tls()) {
            Conn<beast::ssl_stream<tcp::socket&>> conn(*this, socket, *tls());
            boost::system::error_code ec;
            // TLS comes first, then the upgrade request, then the script. A failure in either of
            // the first two ends the connection without running the script.
            conn.layer().handshake(asio::ssl::stream_base::server, ec);
            if (ec || !conn.readRequest()) return;
            script_(conn);
        } else {
            Conn<tcp::socket&> conn(*this, socket);
            if (!conn.readRequest()) return;
            script_(conn);
        }
    }
    Script script_;
    bool secure_;
    // Separate from the base class's private thread list of the same name; atomic because
    // connection threads raise it while a test reads it.
    std::atomic<int> connections_{0};
};

} // namespace tz::test
