/*
 * Turns the data channel OPEN message into network bytes and back, and builds the one-byte ACK.
 * Both directions share one layout: a 12-byte header with big-endian numbers, then the label and
 * the protocol back to back without terminators. Nothing is kept between calls, and input that
 * does not fit the layout ends in std::invalid_argument.
 */
#include "sctp/dcep.hpp"

#include <limits>
#include <stdexcept>

namespace rtc::impl::dcep {
namespace {

// Type 1, channel type 1, priority 2, parameter 4, label length 2 and protocol length 2 bytes.
constexpr size_t kOpenHeaderSize = 12;

// Channel types: the high bit asks for unordered delivery, the low bits for the limit.
constexpr uint8_t kUnorderedBit = 0x80;
constexpr uint8_t kReliable = 0x00;
constexpr uint8_t kLimitedRetransmits = 0x01;
constexpr uint8_t kLimitedLifetime = 0x02;

void put16(binary& out, uint16_t value)
{
    out.push_back(static_cast<byte>(value >> 8));
    out.push_back(static_cast<byte>(value));
}

void put32(binary& out, uint32_t value)
{
    put16(out, static_cast<uint16_t>(value >> 16));
    put16(out, static_cast<uint16_t>(value));
}

uint16_t get16(const byte* p)
{
    return static_cast<uint16_t>(std::to_integer<unsigned>(p[0]) << 8 |
                                 std::to_integer<unsigned>(p[1]));
}

// The high half is widened before the shift; as a promoted int, a value from 0x8000 up would not
// fit.
uint32_t get32(const byte* p) { return uint32_t{get16(p)} << 16 | get16(p + 2); }

// Saturates instead of wrapping: 4294967296 becomes 4294967295, where a plain cast would give 0.
uint32_t clampTo32(unsigned long long value)
{
    return static_cast<uint32_t>(
        std::min<unsigned long long>(value, std::numeric_limits<uint32_t>::max()));
}

}  // namespace

binary encodeOpen(const Open& open)
{
    // Both lengths travel in 16 bits; a longer text would be announced with a truncated length.
    if (open.label.size() > 0xFFFF || open.protocol.size() > 0xFFFF)
        throw std::invalid_argument("data channel label or protocol longer than 65535 bytes");

    uint8_t channelType = kReliable;
    uint32_t parameter = 0;
    // The message has room for one limit, so with both set the retransmit count wins and the
    // lifetime is not sent.
    if (open.reliability.maxRetransmits)
    {
        channelType = kLimitedRetransmits;
        parameter = clampTo32(*open.reliability.maxRetransmits);
    }
    else if (open.reliability.maxPacketLifeTime)
    {
        channelType = kLimitedLifetime;
        // A negative lifetime is raised to 0 first; cast directly, it would turn into the largest
        // one.
        parameter = clampTo32(static_cast<unsigned long long>(
            std::max<long long>(0, open.reliability.maxPacketLifeTime->count())));
    }
    // Unordered with 3 retransmits gives channel type 0x81 and parameter 3.
    if (open.reliability.unordered)
        channelType |= kUnorderedBit;

    binary out;
    out.reserve(kOpenHeaderSize + open.label.size() + open.protocol.size());
    out.push_back(static_cast<byte>(MessageType::Open));
    out.push_back(static_cast<byte>(channelType));
    put16(out, open.priority);
    put32(out, parameter);
    put16(out, static_cast<uint16_t>(open.label.size()));
    put16(out, static_cast<uint16_t>(open.protocol.size()));
    for (char c : open.label)
        out.push_back(static_cast<byte>(c));
    for (char c : open.protocol)
        out.push_back(static_cast<byte>(c));
    return out;
}

binary encodeAck() { return {static_cast<byte>(MessageType::Ack)}; }

Open decodeOpen(const byte* data, size_t size)
{
    // Must come first: the reads below use fixed offsets up to byte 11.
    if (size < kOpenHeaderSize)
        throw std::invalid_argument("OPEN shorter than its header");
    if (data[0] != static_cast<byte>(MessageType::Open))
        throw std::invalid_argument("not an OPEN");

    const auto channelType = std::to_integer<uint8_t>(data[1]);
    const uint32_t parameter = get32(data + 4);
    const size_t labelSize = get16(data + 8);
    const size_t protocolSize = get16(data + 10);
    // Also keeps the text reads below inside the buffer. A 4-byte label with no protocol needs
    // exactly 16 bytes; trailing bytes are refused too.
    if (size != kOpenHeaderSize + labelSize + protocolSize)
        throw std::invalid_argument("OPEN label and protocol lengths do not match its size");

    Open open;
    open.priority = get16(data + 2);
    open.reliability.unordered = (channelType & kUnorderedBit) != 0;
    // The parameter is ignored for a reliable channel.
    switch (channelType & ~kUnorderedBit)
    {
    case kReliable:
        break;
    case kLimitedRetransmits:
        open.reliability.maxRetransmits = parameter;
        break;
    case kLimitedLifetime:
        open.reliability.maxPacketLifeTime = std::chrono::milliseconds(parameter);
        break;
    default:
        throw std::invalid_argument("OPEN with unknown channel type " +
                                    std::to_string(channelType));
    }
    const auto* text = reinterpret_cast<const char*>(data + kOpenHeaderSize);
    open.label.assign(text, labelSize);
    open.protocol.assign(text + labelSize, protocolSize);
    return open;
}

}  // namespace rtc::impl::dcep
