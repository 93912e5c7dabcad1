#pragma once

#include "mediahandler.hpp"
#include "rtppacketizationconfig.hpp"

namespace rtc {

// Wraps each outgoing payload (one encoded frame) into one RTP packet.
class RtpPacketizer : public MediaHandler
{
public:
    static constexpr size_t rtpHeaderSize = 12;

    explicit RtpPacketizer(std::shared_ptr<RtpPacketizationConfig> rtpConfig);

    void outgoing(message_vector& messages, const message_callback& send) override;

    const std::shared_ptr<RtpPacketizationConfig> rtpConfig;

protected:
    virtual message_ptr packetize(const binary& payload, bool marker);
};

// Audio: one frame per packet, marker never set; the default clock rate is fixed by the codec.
template <unsigned DefaultClockRate>
class AudioRtpPacketizer final : public RtpPacketizer
{
public:
    static constexpr unsigned defaultClockRate = DefaultClockRate;
    explicit AudioRtpPacketizer(std::shared_ptr<RtpPacketizationConfig> rtpConfig)
        : RtpPacketizer(std::move(rtpConfig))
    {
    }
};

using OpusRtpPacketizer = AudioRtpPacketizer<48000>;

}  // namespace rtc
