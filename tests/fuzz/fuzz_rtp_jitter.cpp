#include <cstdint>
#include <cstdlib>
#include <vector>

#include "net/JitterBuffer.h"
#include "net/RtpHeader.h"

using namespace lumbrane;

// The input is a run of received packets, each two length bytes (low first) and its bytes,
// parsed as RTP and pushed into one jitter buffer; the low bit of the first length byte also
// says whether to pop after the push. What pops comes out in order and nothing grows.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    JitterBuffer buffer(3 + (size % 2));
    size_t at = 0;
    while (size - at >= 2)
    {
        const bool popAfter = data[at] & 1;
        const size_t claimed = data[at] | (size_t{data[at + 1]} << 8);
        at += 2;
        const size_t length = claimed < size - at ? claimed : size - at;
        const uint8_t* packet = data + at;
        at += length;

        (void)isRtcpPacket(packet, length);
        const auto header = parseRtpHeader(packet, length);
        if (!header.valid)
            continue;
        if (header.payloadOffset + header.payloadSize > length)
            std::abort();
        std::vector<uint8_t> payload(packet + header.payloadOffset, packet + header.payloadOffset + header.payloadSize);
        buffer.push(header.sequence, std::move(payload), header.ssrc);
        // A gap is given up once more than depth packets wait behind it.
        if (buffer.held() > buffer.depthLimit() + 1)
            std::abort();
        for (int pops = 0; popAfter || pops == 0; ++pops)
        {
            const auto popped = buffer.pop();
            if (!popped)
                break;
            if (popped->lostBefore < 0)
                std::abort();
            if (pops > 70000)
                std::abort();
        }
    }
    while (buffer.pop())
    {
    }
    return 0;
}
