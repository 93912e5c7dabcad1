#include "rtc/support/WsTestServer.hpp"

#include <openssl/ssl.h>

#include <deque>

#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace rtc::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using beast::error_code;

using TlsLayer = beast::ssl_stream<beast::tcp_stream>;

}  // namespace

class WsTestServer::Session
{
public:
    virtual ~Session() = default;
    virtual void start() = 0;
    virtual void push(message_variant message) = 0;
    virtual void close() = 0;
    virtual void drop() = 0;  // on the server thread
};

template <typename Stream>
class WsTestServer::SessionOf final : public Session, public std::enable_shared_from_this<SessionOf<Stream>>
{
public:
    static constexpr bool isTls = std::is_same_v<Stream, TlsLayer>;

    template <typename... Args>
    SessionOf(WsTestServer& server, Args&&... args) : server_(server), ws_(std::forward<Args>(args)...)
    {
    }

    void start() override
    {
        if constexpr (isTls)
            ws_.next_layer().async_handshake(ssl::stream_base::server,
                                             [self = this->shared_from_this()](const error_code& ec) {
                                                 if (ec)
                                                     return;
                                                 const char* name = SSL_get_servername(
                                                     self->ws_.next_layer().native_handle(),
                                                     TLSEXT_NAMETYPE_host_name);
                                                 self->server_.notify([&] {
                                                     self->server_.lastServerName_ = name ? name : "";
                                                 });
                                                 self->readRequest();
                                             });
        else
            readRequest();
    }

    void push(message_variant message) override
    {
        asio::post(server_.context_, [self = this->shared_from_this(), message = std::move(message)]() mutable {
            self->enqueue({false, std::move(message)});
        });
    }

    void close() override
    {
        asio::post(server_.context_, [self = this->shared_from_this()] { self->enqueue({true, {}}); });
    }

    void drop() override
    {
        error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

private:
    struct Outgoing
    {
        bool close;
        message_variant message;
    };

    void readRequest()
    {
        http::async_read(ws_.next_layer(), buffer_, request_,
                         [self = this->shared_from_this()](const error_code& ec, size_t) {
                             // Not HTTP (a TLS hello, say): hang up as a real server would.
                             if (ec)
                                 return self->drop();
                             self->server_.notify([&] {
                                 self->server_.lastTarget_ = std::string(self->request_.target());
                             });
                             if (self->server_.options_.mode == Mode::Reject)
                                 self->reject();
                             else
                                 self->accept();
                         });
    }

    void reject()
    {
        rejection_ = {http::status::not_found, request_.version()};
        rejection_.body() = "not here";
        rejection_.prepare_payload();
        http::async_write(ws_.next_layer(), rejection_,
                          [self = this->shared_from_this()](const error_code&, size_t) { self->drop(); });
    }

    void accept()
    {
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::ping)
                server_.notify([&] { ++server_.pings_; });
        });
        ws_.async_accept(request_, [self = this->shared_from_this()](const error_code& ec) {
            if (ec)
                return;
            self->server_.notify([&] { ++self->server_.sessions_; });
            self->buffer_.clear();
            if (self->server_.options_.mode == Mode::Echo)
                self->read();
        });
    }

    void read()
    {
        ws_.async_read(buffer_, [self = this->shared_from_this()](const error_code& ec, size_t) {
            if (ec == websocket::error::closed)
                self->server_.notify([&] { self->server_.closeCodes_.push_back(self->ws_.reason().code); });
            if (ec)
                return;
            const auto data = self->buffer_.cdata();
            const auto* begin = static_cast<const char*>(data.data());
            message_variant message;
            if (self->ws_.got_text())
                message = std::string(begin, data.size());
            else
                message = binary(reinterpret_cast<const byte*>(begin),
                                 reinterpret_cast<const byte*>(begin) + data.size());
            self->buffer_.clear();
            self->server_.notify([&] { self->server_.messages_.push_back(message); });
            self->enqueue({false, std::move(message)});
            self->read();
        });
    }

    void enqueue(Outgoing item)
    {
        queue_.push_back(std::move(item));
        if (!writing_)
            writeNext();
    }

    void writeNext()
    {
        if (queue_.empty())
            return;
        writing_ = true;
        const Outgoing& item = queue_.front();
        auto done = [self = this->shared_from_this()](const error_code& ec, auto&&...) {
            self->queue_.pop_front();
            self->writing_ = false;
            if (!ec)
                self->writeNext();
        };
        if (item.close)
            ws_.async_close(websocket::close_code::normal, std::move(done));
        else if (const auto* text = std::get_if<std::string>(&item.message))
        {
            ws_.text(true);
            ws_.async_write(asio::buffer(*text), std::move(done));
        }
        else
        {
            ws_.binary(true);
            ws_.async_write(asio::buffer(std::get<binary>(item.message)), std::move(done));
        }
    }

    WsTestServer& server_;
    websocket::stream<Stream> ws_;
    beast::flat_buffer buffer_;
    http::request<http::string_body> request_;
    http::response<http::string_body> rejection_;
    std::deque<Outgoing> queue_;
    bool writing_ = false;
};

WsTestServer::WsTestServer() : WsTestServer(Options{}) {}

WsTestServer::WsTestServer(Options options) : options_(options), acceptor_(context_)
{
    if (options_.certificate)
    {
        tls_ = std::make_unique<ssl::context>(ssl::context::tls_server);
        tls_->use_certificate_chain(asio::buffer(options_.certificate->certificatePem));
        tls_->use_private_key(asio::buffer(options_.certificate->privateKeyPem), ssl::context::pem);
    }
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    accept();
    thread_ = std::thread([this] { context_.run(); });
}

WsTestServer::~WsTestServer()
{
    asio::post(context_, [this] {
        error_code ignored;
        acceptor_.close(ignored);
        for (auto& session : sessionList_)
            session->drop();
        sessionList_.clear();
        silentSockets_.clear();
    });
    thread_.join();
}

std::string WsTestServer::url(const std::string& rest) const
{
    return std::string(tls_ ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_) + rest;
}

void WsTestServer::accept()
{
    acceptor_.async_accept([this](const error_code& ec, tcp::socket socket) {
        if (ec)
            return;
        std::shared_ptr<Session> session;
        if (options_.mode == Mode::Silent)
            silentSockets_.push_back(std::move(socket));
        else if (tls_)
            session = std::make_shared<SessionOf<TlsLayer>>(*this, std::move(socket), *tls_);
        else
            session = std::make_shared<SessionOf<beast::tcp_stream>>(*this, std::move(socket));
        if (session)
        {
            sessionList_.push_back(session);
            session->start();
        }
        accept();
    });
}

void WsTestServer::push(const message_variant& message)
{
    asio::post(context_, [this, message] {
        for (auto& session : sessionList_)
            session->push(message);
    });
}

void WsTestServer::closeAll()
{
    asio::post(context_, [this] {
        for (auto& session : sessionList_)
            session->close();
    });
}

void WsTestServer::dropAll()
{
    asio::post(context_, [this] {
        for (auto& session : sessionList_)
            session->drop();
    });
}

void WsTestServer::notify(const std::function<void()>& change)
{
    std::lock_guard lock(mutex_);
    change();
}

bool WsTestServer::waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done())
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

int WsTestServer::sessions() const
{
    std::lock_guard lock(mutex_);
    return sessions_;
}

int WsTestServer::pingsReceived() const
{
    std::lock_guard lock(mutex_);
    return pings_;
}

std::vector<int> WsTestServer::closeCodesReceived() const
{
    std::lock_guard lock(mutex_);
    return closeCodes_;
}

std::vector<message_variant> WsTestServer::messagesReceived() const
{
    std::lock_guard lock(mutex_);
    return messages_;
}

std::string WsTestServer::lastTarget() const
{
    std::lock_guard lock(mutex_);
    return lastTarget_;
}

std::string WsTestServer::lastServerName() const
{
    std::lock_guard lock(mutex_);
    return lastServerName_;
}

}  // namespace rtc::test
