#pragma once

#include "mediahandler.hpp"
#include "rtppacketizationconfig.hpp"

namespace rtc {

// Wraps each outgoing payload (one encoded frame) into one RTP packet, stamped with the
// message's frame timestamp when it carries one and the config's timestamp otherwise. Packets
// are built in a few reused buffers: one is taken again once nothing else holds it.
class RtpPacketizer : public MediaHandler
{
public:
    static constexpr size_t rtpHeaderSize = 12;

    explicit RtpPacketizer(std::shared_ptr<RtpPacketizationConfig> rtpConfig);

    void outgoing(message_vector& messages, const message_callback& send) override;

    const std::shared_ptr<RtpPacketizationConfig> rtpConfig;

protected:
    virtual message_ptr packetize(const binary& payload, bool marker);

private:
    message_ptr reusedPacket(size_t size);

    static constexpr size_t kPoolSize = 8;
    message_ptr pool_[kPoolSize];
    size_t next_ = 0;
    std::uint32_t timestamp_ = 0;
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
