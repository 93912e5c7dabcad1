/*
 * Finds the payload by moving a start offset past the CSRC list and the extension and by cutting
 * padding off the end. Fields are filled only after every check has passed, so a refused packet
 * yields the defaults.
 */
#include "net/RtpHeader.h"

namespace lumbrane {

namespace {

std::uint32_t bigEndian32(const std::uint8_t* p)
{
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

RtpHeader parseRtpHeader(const std::uint8_t* p, std::size_t n)
{
    RtpHeader header;
    if (!p || n < 12 || (p[0] >> 6) != 2)
        return header;

    std::size_t h = 12 + 4 * std::size_t{p[0] & 0x0Fu};
    if (n < h)
        return header;

    if (p[0] & 0x10)
    {
        if (n < h + 4)
            return header;
        // The length counts 32-bit words after the extension's own four bytes: from h = 12, two
        // words lead to 24.
        const std::size_t words = (std::size_t{p[h + 2]} << 8) | p[h + 3];
        h += 4 + 4 * words;
        if (n < h)
            return header;
    }

    if (p[0] & 0x20)
    {
        // The last byte counts itself as padding, so zero is refused. Padding that reaches back to
        // h leaves an empty but valid payload.
        const std::size_t padding = p[n - 1];
        if (padding == 0 || n < h + padding)
            return header;
        n -= padding;
    }

    header.marker = (p[1] & 0x80) != 0;
    header.payloadType = p[1] & 0x7F;
    header.sequence = static_cast<std::uint16_t>((p[2] << 8) | p[3]);
    header.timestamp = bigEndian32(p + 4);
    header.ssrc = bigEndian32(p + 8);
    header.payloadOffset = h;
    header.payloadSize = n - h;
    header.valid = true;
    return header;
}

bool isRtcpPacket(const std::uint8_t* p, std::size_t n)
{
    return p && n >= 2 && (p[0] >> 6) == 2 && p[1] >= 192 && p[1] <= 223;
}

}  // namespace lumbrane
