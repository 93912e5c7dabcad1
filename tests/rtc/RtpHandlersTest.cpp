#include <gtest/gtest.h>

#include <rtc/rtcpnackresponder.hpp>
#include <rtc/rtcpreceivingsession.hpp>
#include <rtc/rtcpsrreporter.hpp>
#include <rtc/rtppacketizer.hpp>

#include "rtp/rtpwire.hpp"

namespace rtc {
namespace {

using impl::rtp::read16;
using impl::rtp::read32;

message_ptr payload(size_t size, unsigned char fill = 0xab)
{
    return make_message(binary(size, byte(fill)));
}

struct SenderChain
{
    std::shared_ptr<RtpPacketizationConfig> config =
        std::make_shared<RtpPacketizationConfig>(0x11223344, "lumbrane-veltor", 111, 48000);
    std::shared_ptr<OpusRtpPacketizer> packetizer = std::make_shared<OpusRtpPacketizer>(config);
    std::shared_ptr<RtcpSrReporter> reporter = std::make_shared<RtcpSrReporter>(config);
    std::shared_ptr<RtcpNackResponder> nack = std::make_shared<RtcpNackResponder>(4);
    std::vector<message_ptr> wire;
    message_callback toWire = [this](message_ptr m) { wire.push_back(std::move(m)); };

    SenderChain()
    {
        packetizer->addToChain(reporter);
        packetizer->addToChain(nack);
    }

    message_vector send(size_t size, std::uint32_t timestamp)
    {
        config->timestamp = timestamp;
        message_vector messages{payload(size)};
        packetizer->outgoingChain(messages, toWire);
        return messages;
    }
};

binary nack(std::uint32_t mediaSsrc, std::uint16_t pid, std::uint16_t blp)
{
    binary packet(16);
    packet[0] = byte(0x81);  // FMT 1
    packet[1] = byte(205);
    impl::rtp::write16(packet.data() + 2, 3);
    impl::rtp::write32(packet.data() + 4, 0x99);
    impl::rtp::write32(packet.data() + 8, mediaSsrc);
    impl::rtp::write16(packet.data() + 12, pid);
    impl::rtp::write16(packet.data() + 14, blp);
    return packet;
}

TEST(RtpPacketizer, WritesHeaderAndAdvancesSequence)
{
    SenderChain chain;
    const std::uint16_t firstSequence = chain.config->sequenceNumber;
    for (int i = 0; i < 3; ++i)
    {
        auto out = chain.send(1275, 1000u + 960u * i);  // a full-size Opus frame fits
        ASSERT_EQ(out.size(), 1u);
        const auto& packet = *out[0];
        ASSERT_EQ(packet.size(), 12u + 1275u);
        EXPECT_EQ(std::to_integer<int>(packet[0]), 0x80);
        EXPECT_EQ(std::to_integer<int>(packet[1]), 111);  // no marker
        EXPECT_EQ(read16(packet.data() + 2), static_cast<std::uint16_t>(firstSequence + i));
        EXPECT_EQ(read32(packet.data() + 4), 1000u + 960u * i);
        EXPECT_EQ(read32(packet.data() + 8), 0x11223344u);
        EXPECT_EQ(std::to_integer<int>(packet[12]), 0xab);
    }
}

TEST(RtcpSrReporter, ReportsOnlyWhenAskedAfterThePacket)
{
    SenderChain chain;
    EXPECT_EQ(chain.send(100, 5000).size(), 1u);
    chain.reporter->setNeedsToReport();
    auto out = chain.send(50, 5960);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_TRUE(impl::rtp::isRtp(out[0]->data(), out[0]->size()));
    const auto& report = *out[1];
    ASSERT_TRUE(impl::rtp::isRtcp(report.data(), report.size()));
    EXPECT_EQ(std::to_integer<int>(report[1]), 200);
    EXPECT_EQ(read32(report.data() + 4), 0x11223344u);
    EXPECT_EQ(read32(report.data() + 16), 5960u);  // RTP time of the packet it follows
    EXPECT_EQ(read32(report.data() + 20), 2u);     // packets
    EXPECT_EQ(read32(report.data() + 24), 150u);   // payload octets
    EXPECT_EQ(std::to_integer<int>(report[29]), 202);  // SDES follows
    const std::string cname(reinterpret_cast<const char*>(report.data()) + 38, 15);
    EXPECT_EQ(cname, "lumbrane-veltor");
    EXPECT_EQ(report.size() % 4, 0u);
    EXPECT_EQ(chain.reporter->lastReportedTimestamp(), 5960u);
    EXPECT_EQ(chain.send(50, 6920).size(), 1u);  // one request, one report
}

TEST(RtcpSrReporter, ARequestWaitsForThePacketItWasMadeFor)
{
    // The sender asks while at 6920; the network thread, behind it, still has 5960 to send.
    SenderChain chain;
    chain.config->timestamp = 6920;
    chain.reporter->setNeedsToReport();
    // Asked again further on before the report is out: it stays with 6920.
    chain.config->timestamp = 8840;
    chain.reporter->setNeedsToReport();
    EXPECT_EQ(chain.send(50, 5960).size(), 1u);
    auto out = chain.send(50, 6920);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(read32(out[1]->data() + 16), 6920u);
    // Across the wrap, a later packet counts as later.
    chain.config->timestamp = 0xFFFFFF00u;
    chain.reporter->setNeedsToReport();
    EXPECT_EQ(chain.send(50, 0x00000100u).size(), 2u);
}

TEST(RtcpNackResponder, ResendsRequestedPacketsItStillHolds)
{
    SenderChain chain;
    const std::uint16_t first = chain.config->sequenceNumber;
    std::vector<message_ptr> sent;
    for (int i = 0; i < 6; ++i)
        sent.push_back(chain.send(20, 960u * i)[0]);
    EXPECT_EQ(chain.nack->storedCount(), 4u);  // the two oldest fell out

    struct Case
    {
        std::uint16_t pid, blp;
        std::vector<int> expected;  // indices into `sent`
    };
    const Case cases[] = {
        {static_cast<std::uint16_t>(first + 5), 0, {5}},
        {static_cast<std::uint16_t>(first + 2), 0b101, {2, 3, 5}},
        {static_cast<std::uint16_t>(first + 0), 0b1, {}},  // evicted
        {static_cast<std::uint16_t>(first + 100), 0xffff, {}},
    };
    for (const auto& c : cases)
    {
        chain.wire.clear();
        message_vector incoming{make_message(nack(0x11223344, c.pid, c.blp))};
        chain.packetizer->incomingChain(incoming, chain.toWire);
        ASSERT_EQ(chain.wire.size(), c.expected.size()) << c.pid;
        for (size_t i = 0; i < c.expected.size(); ++i)
            EXPECT_EQ(static_cast<const binary&>(*chain.wire[i]), static_cast<const binary&>(*sent[c.expected[i]]));
    }

    const binary whole = nack(0x11223344, first, 0);
    const binary truncated(whole.begin(), whole.begin() + 10);
    message_vector junk{make_message(binary(truncated)), make_message(binary(3, byte(0x80)))};
    chain.wire.clear();
    chain.packetizer->incomingChain(junk, chain.toWire);
    EXPECT_TRUE(chain.wire.empty());
}

TEST(RtcpReceivingSession, PassesRtpKeepsRtcpAndAnswersSenderReports)
{
    SenderChain sender;
    auto receiver = std::make_shared<RtcpReceivingSession>();
    std::vector<message_ptr> answers;
    message_callback reply = [&](message_ptr m) { answers.push_back(std::move(m)); };

    message_vector first = sender.send(30, 100);
    sender.reporter->setNeedsToReport();
    message_vector second = sender.send(30, 1060);
    ASSERT_EQ(second.size(), 2u);

    message_vector incoming{first[0], second[0], second[1], make_message(binary(5, byte(0x80)))};
    receiver->incomingChain(incoming, reply);
    ASSERT_EQ(incoming.size(), 2u);  // both RTP packets, nothing else
    EXPECT_TRUE(impl::rtp::isRtp(incoming[0]->data(), incoming[0]->size()));
    EXPECT_TRUE(impl::rtp::isRtp(incoming[1]->data(), incoming[1]->size()));

    ASSERT_EQ(answers.size(), 1u);
    const auto& rr = *answers[0];
    ASSERT_EQ(rr.size(), 32u);
    EXPECT_EQ(std::to_integer<int>(rr[1]), 201);
    EXPECT_EQ(read32(rr.data() + 8), 0x11223344u);
    EXPECT_EQ(read32(rr.data() + 12) & 0xffffff, 0u);  // nothing lost
    EXPECT_EQ(static_cast<std::uint16_t>(read32(rr.data() + 16)), read16(second[0]->data() + 2));
    const auto& sr = *second[1];
    const std::uint32_t lsr = (read32(sr.data() + 8) << 16) | (read32(sr.data() + 12) >> 16);
    EXPECT_EQ(read32(rr.data() + 24), lsr);
}

TEST(RtpWire, HeaderLengthRejectsWhatDoesNotFit)
{
    struct Case
    {
        binary packet;
        std::optional<size_t> expected;
    };
    auto header = [](unsigned first, size_t size) {
        binary p(size);
        p[0] = byte(first);
        return p;
    };
    binary withExtension = header(0x90, 20);
    impl::rtp::write16(withExtension.data() + 14, 1);  // one extension word
    binary longExtension = header(0x90, 20);
    impl::rtp::write16(longExtension.data() + 14, 9);
    const Case cases[] = {
        {header(0x80, 12), 12},     {header(0x80, 11), std::nullopt}, {header(0x82, 20), 20},
        {header(0x82, 19), std::nullopt}, {withExtension, 20},        {longExtension, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(impl::rtp::rtpHeaderLength(c.packet.data(), c.packet.size()), c.expected);
}

}  // namespace
}  // namespace rtc
