#include "rtc/rtppacketizer.hpp"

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

message_ptr RtpPacketizer::packetize(const binary& payload, bool marker)
{
    auto packet = make_message(rtpHeaderSize + payload.size());
    byte* p = packet->data();
    p[0] = byte(0x80);
    p[1] = byte((marker ? 0x80 : 0x00) | (rtpConfig->payloadType & 0x7f));
    impl::rtp::write16(p + 2, rtpConfig->sequenceNumber);
    impl::rtp::write32(p + 4, rtpConfig->timestamp);
    impl::rtp::write32(p + 8, rtpConfig->ssrc);
    std::copy(payload.begin(), payload.end(), p + rtpHeaderSize);
    ++rtpConfig->sequenceNumber;
    return packet;
}

void RtpPacketizer::outgoing(message_vector& messages, const message_callback&)
{
    for (auto& message : messages)
        if (message && message->type == Message::Binary)
            message = packetize(*message, false);
}

}  // namespace rtc
