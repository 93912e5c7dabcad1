/*
 * Checks how parseRtpHeader finds the payload inside a packet and how isRtcpPacket tells control
 * packets from media. Small helpers build packets byte by byte. Tables then run through CSRC
 * lists, extensions and padding, each at the exact length that fits and at lengths that fall
 * short.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "net/RtpHeader.h"

namespace lumbrane {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A version-2 header with the given first byte, marker set, payload type 111, sequence
// 0x1234, timestamp 0x89ABCDEF and SSRC 0x01020304, followed by extra bytes.
Bytes packet(std::uint8_t first, const Bytes& rest)
{
    // The second byte is the marker bit over the payload type: 0x80 | 111 is 0xEF. The header is
    // 12 bytes long, so whatever is in rest starts at offset 12.
    Bytes p = {first, 0x80 | 111, 0x12, 0x34, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x02, 0x03, 0x04};
    p.insert(p.end(), rest.begin(), rest.end());
    return p;
}

Bytes filled(size_t n, std::uint8_t value = 0xAA)
{
    return Bytes(n, value);
}

Bytes truncated(Bytes p, size_t n)
{
    p.resize(n);
    return p;
}

Bytes join(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(RtpHeader, FieldsAreBigEndian)
{
    const auto p = packet(0x80, {1, 2, 3});
    const auto h = parseRtpHeader(p.data(), p.size());
    ASSERT_TRUE(h.valid);
    EXPECT_TRUE(h.marker);
    EXPECT_EQ(h.payloadType, 111);
    EXPECT_EQ(h.sequence, 0x1234);
    EXPECT_EQ(h.timestamp, 0x89ABCDEFu);
    EXPECT_EQ(h.ssrc, 0x01020304u);
    EXPECT_EQ(h.payloadOffset, 12u);
    EXPECT_EQ(h.payloadSize, 3u);

    auto unmarked = p;
    // Zero clears the marker and the payload type together, as both live in this byte.
    unmarked[1] = 0x00;
    const auto u = parseRtpHeader(unmarked.data(), unmarked.size());
    EXPECT_FALSE(u.marker);
    EXPECT_EQ(u.payloadType, 0);
}

TEST(RtpHeader, LayoutTable)
{
    // Refused packets leave offset and size at their defaults, since the loop compares those two
    // only for packets that should be valid.
    struct Case
    {
        const char* name;
        Bytes bytes;
        bool valid;
        size_t offset = 0;
        size_t size = 0;
    };
    // The third and fourth bytes hold the length in 32-bit words, not counting the 4-byte
    // extension header. One word makes 4 + 4 = 8 bytes, so a payload behind it starts at 12 + 8 =
    // 20.
    const Bytes extensionOneWord = {0xBE, 0xDE, 0x00, 0x01, 0x10, 0xFF, 0x00, 0x00};
    // The low four bits of the first byte count CSRCs of 4 bytes each: 0x8F means 15, so the
    // header ends at 12 + 60 = 72. Bit 0x10 announces an extension and bit 0x20 padding. The last
    // padding byte counts itself: {1, 2, 3, 0, 2} drops two of five bytes and leaves a payload of
    // 3.
    const Case cases[] = {
        {"bare header", packet(0x80, {}), true, 12, 0},
        {"11 bytes", truncated(packet(0x80, {}), 11), false},
        {"empty", {}, false},
        {"version 1", packet(0x40, {1}), false},
        {"version 3", packet(0xC0, {1}), false},
        {"version 0", packet(0x00, {1}), false},
        {"one CSRC", packet(0x81, join(filled(4), {7, 7})), true, 16, 2},
        {"CSRC list cut short", packet(0x81, filled(3)), false},
        {"15 CSRCs in 72 bytes", packet(0x8F, filled(60)), true, 72, 0},
        {"15 CSRCs in 71 bytes", packet(0x8F, filled(59)), false},
        {"extension of one word", packet(0x90, join(extensionOneWord, {5})), true, 20, 1},
        {"extension exactly filling", packet(0x90, extensionOneWord), true, 20, 0},
        {"extension header cut short", packet(0x90, {0xBE, 0xDE, 0x00}), false},
        {"extension body cut short", packet(0x90, {0xBE, 0xDE, 0x00, 0x02, 1, 2, 3, 4}), false},
        {"extension length 65535", packet(0x90, join({0xBE, 0xDE, 0xFF, 0xFF}, filled(100))), false},
        {"CSRC then extension", packet(0x91, join(join(filled(4), extensionOneWord), {9, 9})), true, 24, 2},
        {"padding 2", packet(0xA0, {1, 2, 3, 0, 2}), true, 12, 3},
        {"padding is the whole payload", packet(0xA0, {0, 0, 3}), true, 12, 0},
        {"padding larger than payload", packet(0xA0, {0, 0, 4}), false},
        {"padding reaching into header", packet(0xA0, {200}), false},
        {"padding count 0", packet(0xA0, {1, 2, 0}), false},
        {"padding after extension", packet(0xB0, join(extensionOneWord, {7, 0, 2})), true, 20, 1},
        {"padding eating extension", packet(0xB0, join(extensionOneWord, {3})), false},
        {"padding bit on bare header", packet(0xA0, {}), false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A heap copy of exactly the packet's length, so reading past it shows under a sanitizer.
        std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[c.bytes.size()]);
        std::copy(c.bytes.begin(), c.bytes.end(), exact.get());
        // The empty case passes a null pointer together with length 0, as a caller without data
        // might.
        const auto h = parseRtpHeader(c.bytes.empty() ? nullptr : exact.get(), c.bytes.size());
        EXPECT_EQ(h.valid, c.valid);
        if (c.valid && h.valid)
        {
            EXPECT_EQ(h.payloadOffset, c.offset);
            EXPECT_EQ(h.payloadSize, c.size);
            // The sum may be smaller than the packet, because padding belongs to neither the
            // header nor the payload.
            EXPECT_LE(h.payloadOffset + h.payloadSize, c.bytes.size());
        }
    }
}

TEST(RtpHeader, NullPointerIsRefused)
{
    EXPECT_FALSE(parseRtpHeader(nullptr, 100).valid);
    EXPECT_FALSE(isRtcpPacket(nullptr, 100));
}

TEST(RtpHeader, RtcpIsToldApartFromRtp)
{
    struct Case
    {
        std::vector<std::uint8_t> bytes;
        bool rtcp;
    };
    // The second byte decides: 192 to 223 is RTCP. An RTP packet with the marker set shows 128
    // plus its payload type there, so types 63 and 96 give 191 and 224, just outside the range on
    // either side.
    const Case cases[] = {
        {{0x80, 200, 0x00, 0x06}, true},   // sender report
        {{0x81, 201, 0x00, 0x07}, true},   // receiver report
        {{0x81, 205, 0x00, 0x03}, true},   // generic NACK
        {{0x80, 192, 0x00, 0x01}, true},   // lowest RTCP type
        {{0x80, 223, 0x00, 0x01}, true},   // highest
        {{0x80, 191, 0x00, 0x01}, false},  // marker set, payload type 63
        {{0x80, 224, 0x00, 0x01}, false},  // marker set, payload type 96
        {{0x80, 111, 0x00, 0x01}, false},  // Opus
        {{0x80, 0xEF, 0x00, 0x01}, false}, // Opus with the marker
        {{0x40, 200, 0x00, 0x06}, false},  // not version 2
        {{0x80}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isRtcpPacket(c.bytes.data(), c.bytes.size()), c.rtcp)
            << int(c.bytes[0]) << " " << (c.bytes.size() > 1 ? int(c.bytes[1]) : -1);
}

}  // namespace
}  // namespace lumbrane
