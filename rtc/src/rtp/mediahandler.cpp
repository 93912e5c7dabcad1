/*
 * Links media handlers into a chain and runs messages through it. Outgoing messages go from the
 * head to the tail, incoming ones from the tail back to the head, each handler editing the same
 * vector in place. Links change under a mutex, while the traversal reads a raw pointer without
 * locking.
 */
#include "rtc/mediahandler.hpp"

namespace rtc {

void MediaHandler::incoming(message_vector&, const message_callback&) {}

void MediaHandler::outgoing(message_vector&, const message_callback&) {}

void MediaHandler::addToChain(std::shared_ptr<MediaHandler> handler) { last()->setNext(std::move(handler)); }

void MediaHandler::setNext(std::shared_ptr<MediaHandler> handler)
{
    std::lock_guard lock(nextMutex_);
    // The old handler is kept because a traversal may still be running it through the raw pointer.
    if (next_)
        replaced_.push_back(next_);
    following_.store(handler.get(), std::memory_order_release);
    next_ = std::move(handler);
}

std::shared_ptr<MediaHandler> MediaHandler::next()
{
    std::lock_guard lock(nextMutex_);
    return next_;
}

std::shared_ptr<const MediaHandler> MediaHandler::next() const
{
    std::lock_guard lock(nextMutex_);
    return next_;
}

std::shared_ptr<MediaHandler> MediaHandler::last()
{
    // Requires that a shared_ptr already owns this handler.
    auto current = shared_from_this();
    // Bounded: a chain is a handful of handlers, never a cycle.
    for (int i = 0; i < 64; ++i)
    {
        auto following = current->next();
        if (!following)
            break;
        current = std::move(following);
    }
    return current;
}

void MediaHandler::incomingChain(message_vector& messages, const message_callback& send)
{
    // Recursing first means that in a chain A, B, C the packet meets C, then B, then A.
    if (auto* following = following_.load(std::memory_order_acquire))
        following->incomingChain(messages, send);
    incoming(messages, send);
}

void MediaHandler::outgoingChain(message_vector& messages, const message_callback& send)
{
    outgoing(messages, send);
    if (auto* following = following_.load(std::memory_order_acquire))
        following->outgoingChain(messages, send);
}

}  // namespace rtc
