#pragma once

#include <chrono>

#include "channel.hpp"

namespace rtc {

namespace impl {
class WebSocket;
}

struct WebSocketConfiguration
{
    bool disableTlsVerification = false;
    std::vector<string> protocols;
    // Unset takes the library's defaults (30 s to open, a ping after 10 s of silence);
    // zero disables.
    optional<std::chrono::milliseconds> connectionTimeout;
    optional<std::chrono::milliseconds> pingInterval;
    optional<int> maxOutstandingPings;
    // Largest message accepted from the peer; a bigger one is an error and closes.
    optional<size_t> maxMessageSize;
};

// A WebSocket client (ws:// and wss://). Callbacks run on the library's I/O thread.
class WebSocket final : public Channel
{
public:
    enum class State : int
    {
        Connecting = 0,
        Open = 1,
        Closing = 2,
        Closed = 3
    };

    WebSocket();
    explicit WebSocket(WebSocketConfiguration config);
    ~WebSocket() override;

    State readyState() const;
    bool isOpen() const override;
    bool isClosed() const override;
    size_t maxMessageSize() const override;

    // Throws std::invalid_argument for a URL it cannot use; failures after that arrive
    // through onError and onClosed.
    void open(const string& url);
    void close() override;
    void forceClose();

    // Queues the message; never blocks. Returns false when the socket is not open.
    bool send(message_variant data) override;
    bool send(const byte* data, size_t size) override;

    optional<string> remoteAddress() const;
    optional<string> path() const;

private:
    std::shared_ptr<impl::WebSocket> impl_;
};

}  // namespace rtc
