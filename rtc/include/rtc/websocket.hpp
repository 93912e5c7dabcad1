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
    // Unanswered pings before the socket gives up (default 2); zero or less never gives up.
    optional<int> maxOutstandingPings;
    // Largest message accepted from the peer (default 256 KiB, zero for no limit); a bigger
    // one is read to its end and dropped with a warning, and the socket stays open.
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

    // Closed until open() is called.
    State readyState() const;
    bool isOpen() const override;
    bool isClosed() const override;
    size_t maxMessageSize() const override;

    // Throws std::invalid_argument for a URL it cannot use (the socket stays unopened);
    // failures after that arrive through onError, then onClosed. A socket opens once:
    // a second open throws std::logic_error.
    void open(const string& url);
    // Sends what is queued, then the close frame; onClosed follows the peer's reply, once.
    // On return the state is Closing, or already Closed when the reply came first.
    void close() override;
    // Drops the connection at once; onClosed follows.
    void forceClose();

    // Queues the message; never blocks. Returns false when the socket is not open.
    bool send(message_variant data) override;
    bool send(const byte* data, size_t size) override;

    optional<string> remoteAddress() const;
    optional<string> path() const;

private:
    explicit WebSocket(std::shared_ptr<impl::WebSocket> impl);

    std::shared_ptr<impl::WebSocket> impl_;
};

}  // namespace rtc
