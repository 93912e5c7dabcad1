#pragma once

#include <cstddef>
#include <cstdint>

namespace lumbrane {

// The fixed RTP header of one received packet and where its payload lies.
struct RtpHeader
{
    std::uint8_t payloadType = 0;
    bool marker = false;
    std::uint16_t sequence = 0;
    std::uint32_t timestamp = 0;
    std::uint32_t ssrc = 0;
    std::size_t payloadOffset = 0;
    std::size_t payloadSize = 0;
    bool valid = false;
};

// Refuses (valid false) anything that is not version 2 or whose CSRC list, extension or
// padding does not fit in the n bytes; never reads outside them.
RtpHeader parseRtpHeader(const std::uint8_t* p, std::size_t n);

// RTCP shares the port with RTP (rtcp-mux): a version-2 packet whose second byte is an RTCP
// packet type (192-223) is RTCP, whatever its RTP header would read (RFC 5761).
bool isRtcpPacket(const std::uint8_t* p, std::size_t n);

}  // namespace lumbrane
