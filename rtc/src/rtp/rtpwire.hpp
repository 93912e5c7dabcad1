#pragma once

#include <cstdint>
#include <optional>

#include "rtc/common.hpp"

namespace rtc::impl::rtp {

inline std::uint16_t read16(const byte* p)
{
    return static_cast<std::uint16_t>((std::to_integer<unsigned>(p[0]) << 8) | std::to_integer<unsigned>(p[1]));
}

inline std::uint32_t read32(const byte* p)
{
    return (std::uint32_t(read16(p)) << 16) | read16(p + 2);
}

inline void write16(byte* p, std::uint16_t v)
{
    p[0] = byte(v >> 8);
    p[1] = byte(v & 0xff);
}

inline void write32(byte* p, std::uint32_t v)
{
    write16(p, static_cast<std::uint16_t>(v >> 16));
    write16(p + 2, static_cast<std::uint16_t>(v & 0xffff));
}

// RTP and RTCP share one transport (rtcp-mux); RTCP packet types sit in 192..223.
inline bool isRtcp(const byte* data, size_t size)
{
    if (size < 8 || (std::to_integer<unsigned>(data[0]) >> 6) != 2)
        return false;
    const unsigned pt = std::to_integer<unsigned>(data[1]);
    return pt >= 192 && pt <= 223;
}

inline bool isRtp(const byte* data, size_t size)
{
    return size >= 12 && (std::to_integer<unsigned>(data[0]) >> 6) == 2 && !isRtcp(data, size);
}

// Where the payload of an RTP packet starts, or nothing when the header does not fit.
std::optional<size_t> rtpHeaderLength(const byte* data, size_t size);

// One packet inside a compound RTCP message.
struct RtcpPacket
{
    unsigned count;  // RC / SC / FMT
    unsigned type;
    const byte* body;  // after the 4-byte common header
    size_t bodySize;
};

// Splits a compound RTCP message; stops at the first malformed packet.
template <typename Visitor>
void forEachRtcp(const byte* data, size_t size, Visitor&& visit)
{
    size_t offset = 0;
    while (offset + 4 <= size)
    {
        const byte* p = data + offset;
        if ((std::to_integer<unsigned>(p[0]) >> 6) != 2)
            return;
        const size_t length = (size_t(read16(p + 2)) + 1) * 4;
        if (offset + length > size)
            return;
        visit(RtcpPacket{std::to_integer<unsigned>(p[0]) & 0x1f, std::to_integer<unsigned>(p[1]), p + 4,
                         length - 4});
        offset += length;
    }
}

// The NTP time of now: seconds since 1900 in the high word, the fraction in the low one.
std::uint64_t ntpNow();

}  // namespace rtc::impl::rtp
