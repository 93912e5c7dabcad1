#pragma once

#include <atomic>
#include <cstdint>

#include "common.hpp"

namespace rtc {

using SSRC = std::uint32_t;

// What a packetizer stamps on each RTP packet. `timestamp` may be set by the sender before
// every send; `sequenceNumber` advances by one per packet from a random start.
class RtpPacketizationConfig
{
public:
    RtpPacketizationConfig(SSRC ssrc, string cname, std::uint8_t payloadType, std::uint32_t clockRate);

    const SSRC ssrc;
    const string cname;
    const std::uint8_t payloadType;
    const std::uint32_t clockRate;

    std::uint16_t sequenceNumber;
    std::uint32_t timestamp;
    std::uint32_t startTimestamp;

    static double getSecondsFromTimestamp(std::uint32_t timestamp, std::uint32_t clockRate);
    static std::uint32_t getTimestampFromSeconds(double seconds, std::uint32_t clockRate);
    double timestampToSeconds(std::uint32_t timestamp) const;
    std::uint32_t secondsToTimestamp(double seconds) const;
};

}  // namespace rtc
