#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "common/channel.hpp"
#include "rtc/websocket.hpp"
#include "ws/url.hpp"

namespace rtc::impl {

// The shared state behind rtc::WebSocket. The public calls may come from any thread; all work
// happens on the I/O thread, where the connection's members are touched without locks.
class WebSocket final : public Channel, public std::enable_shared_from_this<WebSocket>
{
public:
    using State = rtc::WebSocket::State;

    static constexpr std::chrono::milliseconds defaultConnectionTimeout{30000};
    static constexpr std::chrono::milliseconds defaultPingInterval{10000};
    static constexpr int defaultMaxOutstandingPings = 2;
    static constexpr size_t defaultMaxMessageSize = 256 * 1024;
    // Most bytes taken from the socket per read while a message arrives.
    static constexpr size_t readPiece = 64 * 1024;
    // How long a closing handshake may take before the connection is simply dropped.
    static constexpr std::chrono::milliseconds closeTimeout{5000};

    explicit WebSocket(WebSocketConfiguration config);
    ~WebSocket() override;

    void open(const std::string& url);
    void close();
    void forceClose();
    bool send(message_variant data);

    State state() const { return state_.load(); }
    size_t maxMessageSize() const { return maxMessageSize_; }
    size_t bufferedAmount() const override { return buffered_.load(); }
    optional<std::string> remoteAddress() const;
    optional<std::string> path() const;

private:
    class Connection;

    // Runs `task(*this)` on the I/O thread, keeping this object alive until it has run.
    template <typename Task>
    void post(Task&& task);

    const WebSocketConfiguration config_;
    const size_t maxMessageSize_;
    std::atomic<State> state_{State::Closed};
    std::atomic<bool> opened_{false};
    // Written on the I/O thread only.
    std::atomic<size_t> buffered_{0};

    mutable std::mutex infoMutex_;
    optional<std::string> remoteAddress_;
    optional<std::string> path_;

    // Lives on the I/O thread from open until the impl is destroyed.
    std::unique_ptr<Connection> connection_;
};

}  // namespace rtc::impl
