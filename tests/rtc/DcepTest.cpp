/*
 * Checks the byte layout of the data channel OPEN and ACK messages. Each kind of reliability is
 * encoded, its bytes are inspected and the result is decoded again. Hand-written byte sequences
 * then test the decoder apart from the encoder, first with a valid OPEN and then with malformed
 * ones that must throw.
 */
#include <gtest/gtest.h>

#include "sctp/dcep.hpp"

namespace rtc::impl::dcep {
namespace {

using std::chrono::milliseconds;

// Takes ints so that numbers and characters can be mixed in one list; std::byte converts from
// neither by itself.
binary bytes(std::initializer_list<int> values)
{
    binary out;
    for (int v : values)
        out.push_back(static_cast<byte>(v));
    return out;
}

struct RoundTrip
{
    const char* name;
    Reliability reliability;
    const char* label;
    const char* protocol;
    int channelType;
    uint32_t parameter;
};

TEST(Dcep, OpenEncodesEveryChannelTypeAndDecodesBack)
{
    // The low bits of the type tell reliable (0), limited retransmits (1) and limited lifetime (2)
    // apart, and 0x80 marks unordered. A limit of 0 retransmits is not the same as no limit: it
    // gives 0x81 with parameter 0, where no limit gives 0x80.
    const RoundTrip table[] = {
        {"reliable", {}, "chat", "", 0x00, 0},
        {"unordered", {true, std::nullopt, std::nullopt}, "dc_abc", "", 0x80, 0},
        {"retransmits", {false, std::nullopt, 5u}, "r", "proto", 0x01, 5},
        {"unordered retransmits", {true, std::nullopt, 0u}, "", "", 0x81, 0},
        {"lifetime", {false, milliseconds(1500), std::nullopt}, "t\xc3\xa9", "p", 0x02, 1500},
        {"unordered lifetime", {true, milliseconds(70000), std::nullopt}, "x", "", 0x82, 70000},
    };
    for (const auto& c : table)
    {
        SCOPED_TRACE(c.name);
        Open open;
        open.reliability = c.reliability;
        open.label = c.label;
        open.protocol = c.protocol;
        const binary wire = encodeOpen(open);
        // The header is 12 bytes, and lengths count bytes, not characters: the label with the
        // accented letter takes 3, so with its one-byte protocol that message is 16 long.
        ASSERT_EQ(wire.size(), 12 + open.label.size() + open.protocol.size());
        EXPECT_EQ(wire[0], byte{0x03});
        EXPECT_EQ(std::to_integer<int>(wire[1]), c.channelType);
        EXPECT_EQ(wire[2], byte{0x01}) << "priority 256";
        EXPECT_EQ(wire[3], byte{0x00});
        // The parameter is big-endian. 70000 is 0x00011170, so that row also needs the upper half
        // to be right.
        const uint32_t parameter =
            std::to_integer<uint32_t>(wire[4]) << 24 | std::to_integer<uint32_t>(wire[5]) << 16 |
            std::to_integer<uint32_t>(wire[6]) << 8 | std::to_integer<uint32_t>(wire[7]);
        EXPECT_EQ(parameter, c.parameter);

        const Open back = decodeOpen(wire.data(), wire.size());
        EXPECT_EQ(back.label, open.label);
        EXPECT_EQ(back.protocol, open.protocol);
        EXPECT_EQ(back.priority, 256);
        EXPECT_EQ(back.reliability.unordered, open.reliability.unordered);
        EXPECT_EQ(back.reliability.maxRetransmits, open.reliability.maxRetransmits);
        EXPECT_EQ(back.reliability.maxPacketLifeTime, open.reliability.maxPacketLifeTime);
    }
}

TEST(Dcep, DecodesABrowsersOpen)
{
    // Reliable, priority 256, a label and no protocol.
    const binary wire = bytes(
        {0x03, 0x00, 0x01, 0x00, 0, 0, 0, 0, 0x00, 0x06, 0x00, 0x00, 'd', 'c', '_', 'x', 'y', 'z'});
    const Open open = decodeOpen(wire.data(), wire.size());
    EXPECT_EQ(open.label, "dc_xyz");
    EXPECT_EQ(open.protocol, "");
    EXPECT_FALSE(open.reliability.unordered);
    EXPECT_FALSE(open.reliability.maxRetransmits);
    EXPECT_FALSE(open.reliability.maxPacketLifeTime);
}

TEST(Dcep, MalformedOpensAreRefused)
{
    // The cut header is 11 bytes, one short. In the protocol row the length claims 65535 bytes
    // where none follow, and in the trailing row a label of length 1 is followed by a byte that
    // belongs to nothing.
    const struct
    {
        const char* name;
        binary wire;
    } table[] = {
        {"empty", {}},
        {"header cut short", bytes({0x03, 0x00, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0})},
        {"an ACK", bytes({0x02})},
        {"another type", bytes({0x05, 0x00, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0})},
        {"label past the end", bytes({0x03, 0x00, 0x01, 0x00, 0, 0, 0, 0, 0, 5, 0, 0, 'a', 'b'})},
        {"protocol past the end",
         bytes({0x03, 0x00, 0x01, 0x00, 0, 0, 0, 0, 0, 1, 0xFF, 0xFF, 'a'})},
        {"trailing bytes", bytes({0x03, 0x00, 0x01, 0x00, 0, 0, 0, 0, 0, 1, 0, 0, 'a', 'b'})},
        {"unknown channel type", bytes({0x03, 0x03, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0})},
        {"unknown unordered type", bytes({0x03, 0x83, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0})},
        {"stray flag bits", bytes({0x03, 0x40, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0})},
    };
    for (const auto& c : table)
        EXPECT_THROW(decodeOpen(c.wire.data(), c.wire.size()), std::invalid_argument) << c.name;
}

TEST(Dcep, AckIsOneByteAndOversizedLabelsAreRefused)
{
    EXPECT_EQ(encodeAck(), bytes({0x02}));
    Open open;
    // One more than a 16-bit length field can express; cut to 16 bits, the length would read 0.
    open.label.assign(65536, 'x');
    EXPECT_THROW(encodeOpen(open), std::invalid_argument);
}

}  // namespace
}  // namespace rtc::impl::dcep
