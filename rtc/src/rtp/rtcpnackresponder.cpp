#include "rtc/rtcpnackresponder.hpp"

#include <algorithm>

#include "rtp/rtpwire.hpp"

namespace rtc {

// Sequence numbers are 16 bits: a bigger ring could never be filled.
RtcpNackResponder::RtcpNackResponder(size_t maxSize)
    : maxSize_(std::clamp<size_t>(maxSize, 1, 65536)), ring_(maxSize_)
{
}

size_t RtcpNackResponder::storedCount() const { return held_.load(std::memory_order_relaxed); }

void RtcpNackResponder::store(const Message& packet)
{
    const std::uint16_t sequence = impl::rtp::read16(packet.data() + 2);
    Stored& place = ring_[sequence % maxSize_];
    if (!place.held)
        held_.store(held_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    place.held = true;
    place.sequence = sequence;
    place.type = packet.type;
    if (place.bytes.capacity() < packet.size())
        place.bytes.reserve(std::max<size_t>(packet.size(), 1500));
    place.bytes.assign(packet.begin(), packet.end());
}

void RtcpNackResponder::outgoing(message_vector& messages, const message_callback&)
{
    for (const auto& message : messages)
        if (message && impl::rtp::isRtp(message->data(), message->size()))
            store(*message);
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
            for (size_t at = 8; at + 4 <= packet.bodySize; at += 4)
            {
                const std::uint16_t pid = impl::rtp::read16(packet.body + at);
                const std::uint16_t blp = impl::rtp::read16(packet.body + at + 2);
                for (unsigned bit = 0; bit <= 16; ++bit)
                {
                    if (bit > 0 && !(blp & (1u << (bit - 1))))
                        continue;
                    const auto sequence = static_cast<std::uint16_t>(pid + bit);
                    const Stored& place = ring_[sequence % maxSize_];
                    if (place.held && place.sequence == sequence)
                        resend.push_back(make_message(binary(place.bytes), place.type));
                }
            }
        });
        if (send)
            for (const auto& packet : resend)
                send(packet);
    }
}

}  // namespace rtc
