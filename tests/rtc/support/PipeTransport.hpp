#pragma once

#include <algorithm>
#include <chrono>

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
        auto hand = [peer, datagram = std::move(datagram)] {
            if (auto p = peer.lock(); p && p->state() == State::Connected)
                p->deliver(datagram.data(), datagram.size());
        };
        auto due = delay_;
        if (bytesPerMs_ > 0)
        {
            // A bottleneck: datagrams leave one after another at the rate, queueing behind it.
            const auto now = std::chrono::steady_clock::now();
            bottleneckFree_ = std::max(bottleneckFree_, now) +
                              std::chrono::microseconds(size * 1000 / bytesPerMs_);
            due += std::chrono::ceil<std::chrono::milliseconds>(bottleneckFree_ - now);
        }
        if (due.count() > 0)
            EventLoop::instance().schedule(due, std::move(hand));
        else
            EventLoop::instance().post(std::move(hand));
        return true;
    }

    void setFilter(Filter filter) { filter_ = std::move(filter); }
    size_t sentCount() const { return sent_; }
    // Each datagram then arrives this long after it was sent, as over a longer path.
    void setDelay(std::chrono::milliseconds delay) { delay_ = delay; }
    // Datagrams then leave no faster than this, as through a slow link or a slow reader.
    void setRate(size_t bytesPerMs) { bytesPerMs_ = bytesPerMs; }

private:
    std::weak_ptr<PipeTransport> peer_;
    Filter filter_;
    std::chrono::milliseconds delay_{0};
    size_t bytesPerMs_ = 0;
    std::chrono::steady_clock::time_point bottleneckFree_{};
    size_t sent_ = 0;
};

}  // namespace rtc::impl::test
