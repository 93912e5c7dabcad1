#include "rtc/rtcpnackresponder.hpp"

#include "rtp/rtpwire.hpp"

namespace rtc {

RtcpNackResponder::RtcpNackResponder(size_t maxSize) : maxSize_(maxSize ? maxSize : 1) {}

size_t RtcpNackResponder::storedCount() const
{
    std::lock_guard lock(mutex_);
    return bySequence_.size();
}

void RtcpNackResponder::store(const message_ptr& packet)
{
    const std::uint16_t sequence = impl::rtp::read16(packet->data() + 2);
    std::lock_guard lock(mutex_);
    if (bySequence_.insert_or_assign(sequence, packet).second)
        order_.push_back(sequence);
    while (order_.size() > maxSize_)
    {
        bySequence_.erase(order_.front());
        order_.pop_front();
    }
}

void RtcpNackResponder::outgoing(message_vector& messages, const message_callback&)
{
    for (const auto& message : messages)
        if (message && impl::rtp::isRtp(message->data(), message->size()))
            store(message);
}

void RtcpNackResponder::incoming(message_vector& messages, const message_callback& send)
{
    for (const auto& message : messages)
    {
        if (!message || !impl::rtp::isRtcp(message->data(), message->size()))
            continue;
        std::vector<message_ptr> resend;
        impl::rtp::forEachRtcp(message->data(), message->size(), [&](const impl::rtp::RtcpPacket& packet) {
            // Generic NACK: transport feedback, FMT 1; FCI entries follow the two SSRCs.
            if (packet.type != 205 || packet.count != 1 || packet.bodySize < 8)
                return;
            std::lock_guard lock(mutex_);
            for (size_t at = 8; at + 4 <= packet.bodySize; at += 4)
            {
                const std::uint16_t pid = impl::rtp::read16(packet.body + at);
                const std::uint16_t blp = impl::rtp::read16(packet.body + at + 2);
                for (unsigned bit = 0; bit <= 16; ++bit)
                {
                    if (bit > 0 && !(blp & (1u << (bit - 1))))
                        continue;
                    auto it = bySequence_.find(static_cast<std::uint16_t>(pid + bit));
                    if (it != bySequence_.end())
                        resend.push_back(it->second);
                }
            }
        });
        if (send)
            for (const auto& packet : resend)
                send(packet);
    }
}

}  // namespace rtc
