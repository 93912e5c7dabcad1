#include "rtc/rtppacketizer.hpp"

#include <algorithm>
#include <atomic>
#include <random>

#include "rtp/rtpwire.hpp"

namespace rtc {
namespace {

std::uint32_t randomWord()
{
    std::random_device device;
    return device();
}

}  // namespace

RtpPacketizationConfig::RtpPacketizationConfig(SSRC ssrc_, string cname_, std::uint8_t payloadType_,
                                               std::uint32_t clockRate_)
    : ssrc(ssrc_),
      cname(std::move(cname_)),
      payloadType(payloadType_),
      clockRate(clockRate_),
      sequenceNumber(static_cast<std::uint16_t>(randomWord())),
      timestamp(randomWord()),
      startTimestamp(timestamp)
{
}

double RtpPacketizationConfig::getSecondsFromTimestamp(std::uint32_t ts, std::uint32_t rate)
{
    return rate ? double(ts) / double(rate) : 0.0;
}

std::uint32_t RtpPacketizationConfig::getTimestampFromSeconds(double seconds, std::uint32_t rate)
{
    return static_cast<std::uint32_t>(seconds * double(rate));
}

double RtpPacketizationConfig::timestampToSeconds(std::uint32_t ts) const
{
    return getSecondsFromTimestamp(ts, clockRate);
}

std::uint32_t RtpPacketizationConfig::secondsToTimestamp(double seconds) const
{
    return getTimestampFromSeconds(seconds, clockRate);
}

RtpPacketizer::RtpPacketizer(std::shared_ptr<RtpPacketizationConfig> config) : rtpConfig(std::move(config)) {}

message_ptr RtpPacketizer::reusedPacket(size_t size)
{
    for (size_t i = 0; i < kPoolSize; ++i)
    {
        message_ptr& candidate = pool_[(next_ + i) % kPoolSize];
        if (candidate && candidate.use_count() == 1)
        {
            next_ = (next_ + i + 1) % kPoolSize;
            // What the last holder did with the buffer happens before we write it again.
            std::atomic_thread_fence(std::memory_order_acquire);
            if (candidate->capacity() < size)
                candidate->reserve(std::max<size_t>(size, 1500));
            candidate->resize(size);
            candidate->type = Message::Binary;
            candidate->frameInfo.reset();
            return candidate;
        }
    }
    // All held elsewhere: a new one takes the oldest place; the old one lives on with its holder.
    message_ptr& place = pool_[next_];
    next_ = (next_ + 1) % kPoolSize;
    place = make_message(size);
    return place;
}

message_ptr RtpPacketizer::packetize(const binary& payload, bool marker)
{
    auto packet = reusedPacket(rtpHeaderSize + payload.size());
    byte* p = packet->data();
    p[0] = byte(0x80);
    p[1] = byte((marker ? 0x80 : 0x00) | (rtpConfig->payloadType & 0x7f));
    impl::rtp::write16(p + 2, rtpConfig->sequenceNumber);
    impl::rtp::write32(p + 4, timestamp_);
    impl::rtp::write32(p + 8, rtpConfig->ssrc);
    std::copy(payload.begin(), payload.end(), p + rtpHeaderSize);
    ++rtpConfig->sequenceNumber;
    return packet;
}

void RtpPacketizer::outgoing(message_vector& messages, const message_callback&)
{
    for (auto& message : messages)
        if (message && message->type == Message::Binary)
        {
            timestamp_ = message->frameInfo ? message->frameInfo->timestamp : rtpConfig->timestamp;
            message = packetize(*message, false);
        }
}

}  // namespace rtc
