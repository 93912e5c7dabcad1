#pragma once

#include <memory>
#include <vector>

#include "common/eventloop.hpp"
#include "common/transport.hpp"

namespace rtc::impl::test {

// Two in-memory transports wired back to back on the event loop, standing in for ICE below
// DTLS or SCTP. Each send is delivered to the other end as one datagram, later, on the loop.
// A drop filter lets a test lose or inspect datagrams.
class PipeTransport final : public Transport, public std::enable_shared_from_this<PipeTransport>
{
public:
    using Filter = std::function<bool(const binary& datagram)>;  // false drops it

    static std::pair<std::shared_ptr<PipeTransport>, std::shared_ptr<PipeTransport>> makePair()
    {
        auto a = std::make_shared<PipeTransport>();
        auto b = std::make_shared<PipeTransport>();
        a->peer_ = b;
        b->peer_ = a;
        return {a, b};
    }

    void start() override { changeState(State::Connected); }
    void stop() override { changeState(State::Closed); }

    bool send(const byte* data, size_t size) override
    {
        if (state() != State::Connected)
            return false;
        binary datagram(data, data + size);
        if (filter_ && !filter_(datagram))
            return true;
        ++sent_;
        std::weak_ptr<PipeTransport> peer = peer_;
        EventLoop::instance().post([peer, datagram = std::move(datagram)] {
            if (auto p = peer.lock(); p && p->state() == State::Connected)
                p->deliver(datagram.data(), datagram.size());
        });
        return true;
    }

    void setFilter(Filter filter) { filter_ = std::move(filter); }
    size_t sentCount() const { return sent_; }

private:
    std::weak_ptr<PipeTransport> peer_;
    Filter filter_;
    size_t sent_ = 0;
};

}  // namespace rtc::impl::test
