#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "message.hpp"

namespace rtc {

// A link in a track's chain of media handlers. Outgoing messages pass from the first handler
// to the last before they reach the network; incoming ones pass from the last to the first
// before they reach the track's onMessage. `send` puts a message straight on the wire (an
// RTCP answer, a retransmission).
class MediaHandler : public std::enable_shared_from_this<MediaHandler>
{
public:
    virtual ~MediaHandler() = default;

    virtual void incoming(message_vector& messages, const message_callback& send);
    virtual void outgoing(message_vector& messages, const message_callback& send);

    // Appends a handler at the end of the chain.
    void addToChain(std::shared_ptr<MediaHandler> handler);
    void setNext(std::shared_ptr<MediaHandler> handler);
    std::shared_ptr<MediaHandler> next();
    std::shared_ptr<const MediaHandler> next() const;
    std::shared_ptr<MediaHandler> last();

    // Walk the chain without locking: they run for every packet on the network thread.
    void incomingChain(message_vector& messages, const message_callback& send);
    void outgoingChain(message_vector& messages, const message_callback& send);

private:
    mutable std::mutex nextMutex_;
    std::shared_ptr<MediaHandler> next_;
    std::atomic<MediaHandler*> following_{nullptr};
    // A replaced handler may still be running a packet; it stays until this one goes.
    std::vector<std::shared_ptr<MediaHandler>> replaced_;
};

}  // namespace rtc
