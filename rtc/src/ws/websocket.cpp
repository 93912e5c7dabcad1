#include "ws/websocket.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <deque>
#include <stdexcept>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "common/logging.hpp"
#include "ws/iothread.hpp"

namespace rtc {
namespace impl {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using beast::error_code;
using Clock = std::chrono::steady_clock;

using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

size_t messageSize(const message_variant& message)
{
    return std::visit([](const auto& data) { return data.size(); }, message);
}

std::string endpointText(const tcp::endpoint& endpoint)
{
    const auto address = endpoint.address();
    const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return host + ":" + std::to_string(endpoint.port());
}

}  // namespace

// One connection attempt and what follows it, touched only on the I/O thread. Every handler
// holds the owning impl alive, so `this` stays valid while any operation is pending.
class WebSocket::Connection
{
public:
    Connection(WebSocket& owner, WebSocketUrl url)
        : owner_(owner),
          url_(std::move(url)),
          context_(IoThread::instance().context()),
          resolver_(context_),
          connectTimer_(context_),
          pingTimer_(context_),
          closeTimer_(context_)
    {
    }

    void start();
    void send(message_variant message);
    void close();
    void finish(optional<std::string> error);

private:
    struct Outgoing
    {
        enum class Kind
        {
            Message,
            Ping,
            Close
        };
        Kind kind;
        message_variant message;
    };

    std::shared_ptr<WebSocket> self() { return owner_.shared_from_this(); }
    const WebSocketConfiguration& config() const { return owner_.config_; }

    template <typename F>
    void withStream(F&& f)
    {
        if (tls_)
            f(*tls_);
        else if (plain_)
            f(*plain_);
    }

    void createStream();
    void onResolved(const error_code& ec, const tcp::resolver::results_type& endpoints);
    void onConnected(const error_code& ec, const tcp::endpoint& endpoint);
    bool configureTls();
    void onTlsHandshake(const error_code& ec);
    void startWebSocketHandshake();
    void onWebSocketHandshake(const error_code& ec);
    void startRead();
    void onRead(const error_code& ec, size_t bytes);
    void deliverMessage();
    void noteReceived();
    void enqueue(Outgoing item);
    void writeNext();
    void onWritten(const error_code& ec);
    void setQueuedBytes(size_t bytes);
    void schedulePing(Clock::duration delay);
    void onPingTimer();

    WebSocket& owner_;
    const WebSocketUrl url_;
    asio::io_context& context_;
    tcp::resolver resolver_;
    asio::steady_timer connectTimer_;
    asio::steady_timer pingTimer_;
    asio::steady_timer closeTimer_;
    std::unique_ptr<ssl::context> tlsContext_;
    std::unique_ptr<PlainStream> plain_;
    std::unique_ptr<TlsStream> tls_;
    beast::flat_buffer readBuffer_;
    websocket::response_type response_;
    // The message being read: its bytes so far, and whether it outgrew the limit and is
    // being read only to be dropped.
    size_t incomingBytes_ = 0;
    bool discarding_ = false;

    std::deque<Outgoing> queue_;
    size_t queuedBytes_ = 0;
    bool writing_ = false;
    bool open_ = false;
    bool closing_ = false;
    bool finished_ = false;
    int outstandingPings_ = 0;
    Clock::time_point lastReceived_;
};

void WebSocket::Connection::start()
{
    const auto timeout = config().connectionTimeout.value_or(defaultConnectionTimeout);
    if (timeout.count() > 0)
    {
        connectTimer_.expires_after(timeout);
        connectTimer_.async_wait([self = self(), this](const error_code& ec) {
            if (!ec && !open_)
                finish("Connection timed out");
        });
    }
    try
    {
        createStream();
    }
    catch (const std::exception& e)
    {
        finish(std::string("TLS set-up failed: ") + e.what());
        return;
    }
    resolver_.async_resolve(url_.host, std::to_string(url_.port), tcp::resolver::numeric_service,
                            [self = self(), this](const error_code& ec,
                                                  const tcp::resolver::results_type& endpoints) {
                                onResolved(ec, endpoints);
                            });
}

void WebSocket::Connection::createStream()
{
    if (!url_.secure)
    {
        plain_ = std::make_unique<PlainStream>(context_);
        return;
    }
    tlsContext_ = std::make_unique<ssl::context>(ssl::context::tls_client);
    SSL_CTX* ctx = tlsContext_->native_handle();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    if (!config().disableTlsVerification && SSL_CTX_set_default_verify_paths(ctx) != 1)
    {
        RTC_LOG_WARN << "WebSocket: could not load the system CA certificates";
    }
    tls_ = std::make_unique<TlsStream>(context_, *tlsContext_);
}

void WebSocket::Connection::onResolved(const error_code& ec, const tcp::resolver::results_type& endpoints)
{
    if (finished_)
        return;
    if (ec)
        return finish("DNS resolution failed: " + ec.message());
    withStream([&](auto& ws) {
        beast::get_lowest_layer(ws).async_connect(
            endpoints, [self = self(), this](const error_code& ec, const tcp::endpoint& endpoint) {
                onConnected(ec, endpoint);
            });
    });
}

void WebSocket::Connection::onConnected(const error_code& ec, const tcp::endpoint& endpoint)
{
    if (finished_)
        return;
    if (ec)
        return finish("TCP connection failed: " + ec.message());
    {
        std::lock_guard lock(owner_.infoMutex_);
        owner_.remoteAddress_ = endpointText(endpoint);
    }
    withStream([](auto& ws) {
        error_code ignored;
        beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true), ignored);
    });
    if (!tls_)
        return startWebSocketHandshake();
    if (!configureTls())
        return;
    tls_->next_layer().async_handshake(ssl::stream_base::client,
                                       [self = self(), this](const error_code& ec) { onTlsHandshake(ec); });
}

bool WebSocket::Connection::configureTls()
{
    SSL* ssl = tls_->next_layer().native_handle();
    // SNI carries host names only, never address literals.
    if (!url_.hostIsAddress && SSL_set_tlsext_host_name(ssl, url_.host.c_str()) != 1)
    {
        finish("TLS set-up failed: cannot set the server name");
        return false;
    }
    if (config().disableTlsVerification)
    {
        tls_->next_layer().set_verify_mode(ssl::verify_none);
        return true;
    }
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    const int set = url_.hostIsAddress
                        ? X509_VERIFY_PARAM_set1_ip_asc(param, url_.host.c_str())
                        : X509_VERIFY_PARAM_set1_host(param, url_.host.data(), url_.host.size());
    if (set != 1)
    {
        finish("TLS set-up failed: cannot check the server name");
        return false;
    }
    tls_->next_layer().set_verify_mode(ssl::verify_peer);
    return true;
}

void WebSocket::Connection::onTlsHandshake(const error_code& ec)
{
    if (finished_)
        return;
    if (ec)
    {
        std::string text = "TLS handshake failed: " + ec.message();
        const long verify = SSL_get_verify_result(tls_->next_layer().native_handle());
        if (!config().disableTlsVerification && verify != X509_V_OK)
            text += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
        return finish(text);
    }
    startWebSocketHandshake();
}

void WebSocket::Connection::startWebSocketHandshake()
{
    std::string protocols;
    for (const auto& protocol : config().protocols)
        protocols += (protocols.empty() ? "" : ", ") + protocol;
    withStream([&](auto& ws) {
        if (!protocols.empty())
            ws.set_option(websocket::stream_base::decorator([protocols](websocket::request_type& request) {
                request.set(http::field::sec_websocket_protocol, protocols);
            }));
        // The cap is enforced while reading (a message over it is dropped, the socket
        // stays), so Beast itself must not refuse anything.
        ws.read_message_max(0);
        ws.auto_fragment(false);
        // Runs only inside a read, whose handler keeps the owner alive.
        ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind != websocket::frame_type::close)
                noteReceived();
        });
        ws.async_handshake(response_, url_.hostHeader(), url_.target(),
                           [self = self(), this](const error_code& ec) { onWebSocketHandshake(ec); });
    });
}

void WebSocket::Connection::onWebSocketHandshake(const error_code& ec)
{
    if (finished_)
        return;
    if (ec)
    {
        const unsigned status = response_.result_int();
        if (status != 0 && status != 101)
            return finish("WebSocket handshake failed: HTTP " + std::to_string(status));
        return finish("WebSocket handshake failed: " + ec.message());
    }
    connectTimer_.cancel();
    open_ = true;
    noteReceived();
    RTC_LOG_DEBUG << "WebSocket: open " << url_.redacted();
    // A close() that raced the handshake has already left Connecting; it is on its way here.
    auto expected = State::Connecting;
    if (owner_.state_.compare_exchange_strong(expected, State::Open))
        owner_.triggerOpen();
    startRead();
    const auto interval = config().pingInterval.value_or(defaultPingInterval);
    if (interval.count() > 0)
        schedulePing(interval);
}

void WebSocket::Connection::startRead()
{
    withStream([&](auto& ws) {
        ws.async_read_some(readBuffer_, readPiece,
                           [self = self(), this](const error_code& ec, size_t bytes) { onRead(ec, bytes); });
    });
}

void WebSocket::Connection::onRead(const error_code& ec, size_t bytes)
{
    if (finished_)
        return;
    if (ec == websocket::error::closed && !closing_)
    {
        unsigned code = 0;
        withStream([&](auto& ws) { code = ws.reason().code; });
        RTC_LOG_DEBUG << "WebSocket: closed by the server, code " << code;
    }
    if (ec == websocket::error::closed || (ec && closing_))
        return finish(std::nullopt);
    if (ec == websocket::condition::protocol_violation)
        return finish("WebSocket protocol error: " + ec.message());
    if (ec)
        return finish("WebSocket connection lost: " + ec.message());

    noteReceived();
    // After close() the close operation does the reading (it stalls when a read is started
    // beside it), and like a browser we drop what arrives once closing has begun.
    if (closing_)
    {
        readBuffer_.clear();
        return;
    }
    incomingBytes_ += bytes;
    const size_t cap = owner_.maxMessageSize_;
    if (cap > 0 && incomingBytes_ > cap)
    {
        // One oversized message from the peer must not cost the connection.
        discarding_ = true;
        readBuffer_.clear();
    }
    bool done = false;
    withStream([&](auto& ws) { done = ws.is_message_done(); });
    if (!done)
        return startRead();
    if (discarding_)
    {
        RTC_LOG_WARN << "WebSocket: dropped a received message of " << incomingBytes_ << " bytes (limit " << cap
                     << " bytes)";
        discarding_ = false;
        incomingBytes_ = 0;
        readBuffer_.clear();
        return startRead();
    }
    incomingBytes_ = 0;
    deliverMessage();
    startRead();
}

void WebSocket::Connection::deliverMessage()
{
    bool text = false;
    withStream([&](auto& ws) { text = ws.got_text(); });
    const auto data = readBuffer_.cdata();
    const auto* begin = static_cast<const char*>(data.data());
    message_variant message;
    if (text)
        message = std::string(begin, data.size());
    else
        message = binary(reinterpret_cast<const byte*>(begin), reinterpret_cast<const byte*>(begin) + data.size());
    readBuffer_.clear();
    owner_.triggerMessage(std::move(message));
}

void WebSocket::Connection::noteReceived()
{
    lastReceived_ = Clock::now();
    outstandingPings_ = 0;
}

void WebSocket::Connection::send(message_variant message)
{
    if (finished_ || closing_)
        return;
    setQueuedBytes(queuedBytes_ + messageSize(message));
    enqueue({Outgoing::Kind::Message, std::move(message)});
}

void WebSocket::Connection::enqueue(Outgoing item)
{
    queue_.push_back(std::move(item));
    if (!writing_)
        writeNext();
}

void WebSocket::Connection::writeNext()
{
    if (finished_ || queue_.empty())
        return;
    writing_ = true;
    // The item stays at the front of the queue (deque references are stable) until written.
    const Outgoing& item = queue_.front();
    auto done = [self = self(), this](const error_code& ec, auto&&...) { onWritten(ec); };
    withStream([&](auto& ws) {
        switch (item.kind)
        {
        case Outgoing::Kind::Message:
            if (const auto* text = std::get_if<std::string>(&item.message))
            {
                ws.text(true);
                ws.async_write(asio::buffer(*text), std::move(done));
            }
            else
            {
                ws.binary(true);
                ws.async_write(asio::buffer(std::get<binary>(item.message)), std::move(done));
            }
            break;
        case Outgoing::Kind::Ping:
            ws.async_ping({}, std::move(done));
            break;
        case Outgoing::Kind::Close:
            ws.async_close(websocket::close_code::normal, std::move(done));
            break;
        }
    });
}

void WebSocket::Connection::onWritten(const error_code& ec)
{
    const Outgoing item = std::move(queue_.front());
    queue_.pop_front();
    writing_ = false;
    if (finished_)
        return;
    if (item.kind == Outgoing::Kind::Close || (ec && closing_))
        return finish(std::nullopt);
    // A write cut short by the peer's close handshake: the pending read reports how it ended.
    if (ec == asio::error::operation_aborted || ec == websocket::error::closed)
        return;
    if (ec)
        return finish("WebSocket write failed: " + ec.message());
    if (item.kind == Outgoing::Kind::Message)
        setQueuedBytes(queuedBytes_ - messageSize(item.message));
    writeNext();
}

void WebSocket::Connection::setQueuedBytes(size_t bytes)
{
    const size_t previous = std::exchange(queuedBytes_, bytes);
    owner_.buffered_.store(bytes);
    const size_t threshold = owner_.bufferedAmountLowThreshold.load();
    if (previous > threshold && bytes <= threshold)
        owner_.triggerBufferedAmount(bytes);
}

void WebSocket::Connection::schedulePing(Clock::duration delay)
{
    pingTimer_.expires_after(delay);
    pingTimer_.async_wait([self = self(), this](const error_code& ec) {
        if (!ec)
            onPingTimer();
    });
}

void WebSocket::Connection::onPingTimer()
{
    if (finished_ || closing_)
        return;
    const auto interval = config().pingInterval.value_or(defaultPingInterval);
    const auto silence = Clock::now() - lastReceived_;
    if (silence < interval)
        return schedulePing(interval - silence);
    const int maxOutstanding = config().maxOutstandingPings.value_or(defaultMaxOutstandingPings);
    if (maxOutstanding > 0 && outstandingPings_ >= maxOutstanding)
        return finish("Ping timed out");
    ++outstandingPings_;
    enqueue({Outgoing::Kind::Ping, {}});
    schedulePing(interval);
}

void WebSocket::Connection::close()
{
    if (finished_ || closing_)
        return;
    if (!open_)
        return finish(std::nullopt);
    closing_ = true;
    pingTimer_.cancel();
    closeTimer_.expires_after(closeTimeout);
    closeTimer_.async_wait([self = self(), this](const error_code& ec) {
        if (ec || finished_)
            return;
        RTC_LOG_WARN << "WebSocket: closing handshake timed out";
        finish(std::nullopt);
    });
    enqueue({Outgoing::Kind::Close, {}});
}

void WebSocket::Connection::finish(optional<std::string> error)
{
    if (finished_)
        return;
    finished_ = true;
    owner_.state_.store(State::Closed);
    connectTimer_.cancel();
    pingTimer_.cancel();
    closeTimer_.cancel();
    resolver_.cancel();
    // Pending operations end with operation_aborted and find finished_ set.
    withStream([](auto& ws) {
        error_code ignored;
        auto& socket = beast::get_lowest_layer(ws).socket();
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    });
    // A write in flight still uses the front item; it is dropped when that write returns.
    queue_.erase(writing_ ? queue_.begin() + 1 : queue_.begin(), queue_.end());
    queuedBytes_ = 0;
    owner_.buffered_.store(0);

    if (error)
    {
        RTC_LOG_WARN << "WebSocket: " << *error;
        owner_.triggerError(*error);
    }
    RTC_LOG_DEBUG << "WebSocket: closed " << url_.redacted();
    owner_.triggerClosed();
}

WebSocket::WebSocket(WebSocketConfiguration config)
    : config_(std::move(config)), maxMessageSize_(config_.maxMessageSize.value_or(defaultMaxMessageSize))
{
}

WebSocket::~WebSocket() = default;

template <typename Task>
void WebSocket::post(Task&& task)
{
    asio::post(IoThread::instance().context(),
               [self = shared_from_this(), task = std::forward<Task>(task)]() mutable { task(*self); });
}

void WebSocket::open(const std::string& url)
{
    WebSocketUrl parsed = parseWebSocketUrl(url);
    if (opened_.exchange(true))
        throw std::logic_error("WebSocket can only be opened once");
    state_.store(State::Connecting);
    {
        std::lock_guard lock(infoMutex_);
        path_ = parsed.path;
    }
    RTC_LOG_DEBUG << "WebSocket: connecting to " << parsed.redacted();
    post([parsed = std::move(parsed)](WebSocket& self) mutable {
        self.connection_ = std::make_unique<Connection>(self, std::move(parsed));
        self.connection_->start();
    });
}

void WebSocket::close()
{
    auto state = state_.load();
    while (state == State::Connecting || state == State::Open)
    {
        if (state_.compare_exchange_weak(state, State::Closing))
        {
            post([](WebSocket& self) {
                if (self.connection_)
                    self.connection_->close();
            });
            return;
        }
    }
}

void WebSocket::forceClose()
{
    auto state = state_.load();
    while (state != State::Closed)
    {
        if (state_.compare_exchange_weak(state, State::Closing))
        {
            post([](WebSocket& self) {
                if (self.connection_)
                    self.connection_->finish(std::nullopt);
            });
            return;
        }
    }
}

bool WebSocket::send(message_variant data)
{
    if (state_.load() != State::Open)
        return false;
    post([data = std::move(data)](WebSocket& self) mutable {
        if (self.connection_)
            self.connection_->send(std::move(data));
    });
    return true;
}

optional<std::string> WebSocket::remoteAddress() const
{
    std::lock_guard lock(infoMutex_);
    return remoteAddress_;
}

optional<std::string> WebSocket::path() const
{
    std::lock_guard lock(infoMutex_);
    return path_;
}

}  // namespace impl

WebSocket::WebSocket() : WebSocket(WebSocketConfiguration{}) {}

WebSocket::WebSocket(WebSocketConfiguration config)
    : WebSocket(std::make_shared<impl::WebSocket>(std::move(config)))
{
}

WebSocket::WebSocket(std::shared_ptr<impl::WebSocket> impl) : Channel(impl), impl_(std::move(impl)) {}

WebSocket::~WebSocket()
{
    // After this nothing reaches the user's callbacks; the impl finishes closing by itself.
    impl_->resetCallbacks();
    impl_->close();
}

WebSocket::State WebSocket::readyState() const { return impl_->state(); }

bool WebSocket::isOpen() const { return impl_->state() == State::Open; }

bool WebSocket::isClosed() const { return impl_->state() == State::Closed; }

size_t WebSocket::maxMessageSize() const { return impl_->maxMessageSize(); }

void WebSocket::open(const string& url) { impl_->open(url); }

void WebSocket::close() { impl_->close(); }

void WebSocket::forceClose() { impl_->forceClose(); }

bool WebSocket::send(message_variant data) { return impl_->send(std::move(data)); }

bool WebSocket::send(const byte* data, size_t size) { return impl_->send(binary(data, data + size)); }

optional<string> WebSocket::remoteAddress() const { return impl_->remoteAddress(); }

optional<string> WebSocket::path() const { return impl_->path(); }

}  // namespace rtc
