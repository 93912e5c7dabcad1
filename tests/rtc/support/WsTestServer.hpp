#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "rtc/common.hpp"
#include "rtc/support/TestCertificate.hpp"

namespace rtc::test {

// A WebSocket server on 127.0.0.1 (a free port) for exercising the client, on its own thread.
class WsTestServer
{
public:
    enum class Mode
    {
        Echo,    // sends every message back with its type
        Silent,  // accepts TCP, then never says a word
        NoPong,  // completes the handshake, then never reads (so never answers a ping)
        Reject   // answers the upgrade request with HTTP 404
    };

    struct Options
    {
        Mode mode = Mode::Echo;
        const TestCertificate* certificate = nullptr;  // TLS when set
    };

    WsTestServer();
    explicit WsTestServer(Options options);
    ~WsTestServer();
    WsTestServer(const WsTestServer&) = delete;
    WsTestServer& operator=(const WsTestServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "ws://127.0.0.1:PORT" or "wss://..." followed by `rest`.
    std::string url(const std::string& rest = "/") const;

    // Pushes a message to every connected client; a string goes as a text frame even when it is
    // not UTF-8.
    void push(const message_variant& message);
    // Starts a close handshake with every client, or drops their TCP connections.
    void closeAll();
    void dropAll();

    // Polls `done` until it holds or `timeout` passes.
    static bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

    // What the server saw so far.
    int sessions() const;
    int pingsReceived() const;
    std::vector<int> closeCodesReceived() const;  // close frames from clients
    std::vector<message_variant> messagesReceived() const;
    std::string lastTarget() const;
    std::string lastServerName() const;  // SNI, empty when none

    class Session;

private:
    friend class Session;
    template <typename Stream>
    class SessionOf;

    void accept();
    void notify(const std::function<void()>& change);

    Options options_;
    boost::asio::io_context context_{1};
    std::unique_ptr<boost::asio::ssl::context> tls_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::vector<std::shared_ptr<Session>> sessionList_;  // on the server thread only
    std::vector<boost::asio::ip::tcp::socket> silentSockets_;

    mutable std::mutex mutex_;
    int sessions_ = 0;
    int pings_ = 0;
    std::vector<int> closeCodes_;
    std::vector<message_variant> messages_;
    std::string lastTarget_;
    std::string lastServerName_;

    std::thread thread_;
};

}  // namespace rtc::test
