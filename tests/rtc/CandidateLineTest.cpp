#include <gtest/gtest.h>

#include "ice/candidateline.hpp"

namespace rtc::impl {
namespace {

using Type = CandidateLine::Type;

TEST(CandidateLine, ReadsTheFieldsBrowsersWrite)
{
    struct Case
    {
        const char* line;
        const char* foundation;
        unsigned component;
        const char* transport;
        std::uint32_t priority;
        const char* address;
        std::uint16_t port;
        Type type;
        const char* relatedAddress;
        std::uint16_t relatedPort;
    };
    const Case cases[] = {
        {"candidate:3171237730 1 udp 2122260223 127.0.0.1 53001 typ host generation 0 ufrag AbCd network-id 1 "
         "network-cost 10",
         "3171237730", 1, "udp", 2122260223u, "127.0.0.1", 53001, Type::Host, "", 0},
        {"a=candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host", "1", 1, "udp", 2015363327u, "127.0.0.1", 40000,
         Type::Host, "", 0},
        {"  candidate:1 1 udp 4294967295 ::1 1 typ host\r\n", "1", 1, "udp", 4294967295u, "::1", 1, Type::Host, "", 0},
        {"candidate:842163049 1 udp 1677729535 203.0.113.9 56143 typ srflx raddr 10.0.0.1 rport 56144 generation 0",
         "842163049", 1, "udp", 1677729535u, "203.0.113.9", 56143, Type::ServerReflexive, "10.0.0.1", 56144},
        {"candidate:a+b/C 2 udp 1 127.0.0.1 9 typ RELAY raddr 0.0.0.0 rport 0", "a+b/C", 2, "udp", 1u, "127.0.0.1",
         9, Type::Relayed, "0.0.0.0", 0},
        {"candidate:7 1 TCP 1518280447 127.0.0.1 9 typ host tcptype active", "7", 1, "tcp", 1518280447u, "127.0.0.1",
         9, Type::Host, "", 0},
        {"candidate:8 1 udp 1853824767 9b36eaac-bb2e-49bb-bb78-21c41c499900.local 51234 typ prflx", "8", 1, "udp",
         1853824767u, "9b36eaac-bb2e-49bb-bb78-21c41c499900.local", 51234, Type::PeerReflexive, "", 0},
        // A trailing extension name without a value is ignored like any other extension.
        {"candidate:9 1 udp 1 127.0.0.1 9 typ host generation", "9", 1, "udp", 1u, "127.0.0.1", 9, Type::Host, "", 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.line);
        std::string error;
        const auto parsed = CandidateLine::parse(c.line, &error);
        ASSERT_TRUE(parsed) << error;
        EXPECT_EQ(parsed->foundation, c.foundation);
        EXPECT_EQ(parsed->component, c.component);
        EXPECT_EQ(parsed->transport, c.transport);
        EXPECT_EQ(parsed->priority, c.priority);
        EXPECT_EQ(parsed->address, c.address);
        EXPECT_EQ(parsed->port, c.port);
        EXPECT_EQ(parsed->type, c.type);
        EXPECT_EQ(parsed->relatedAddress, c.relatedAddress);
        EXPECT_EQ(parsed->relatedPort, c.relatedPort);
    }
}

TEST(CandidateLine, RefusesMalformedLinesWithAReason)
{
    const std::string cases[] = {
        "",
        "hello",
        "candidate:",
        "candidate:1 1 udp 1 127.0.0.1 9 typ",
        "candidate:1 1 udp 1 127.0.0.1 9 type host",
        "candidate:1 1 udp 1 127.0.0.1 9 typ weird",
        "candidate:1 0 udp 1 127.0.0.1 9 typ host",
        "candidate:1 257 udp 1 127.0.0.1 9 typ host",
        "candidate:1 1 udp -1 127.0.0.1 9 typ host",
        "candidate:1 1 udp 4294967296 127.0.0.1 9 typ host",
        "candidate:1 1 udp 1 127.0.0.1 65536 typ host",
        "candidate:1 1 udp 1 127.0.0.1 9x typ host",
        "candidate:1 1 udp 1 127.0.0.1 9 typ host raddr 127.0.0.1 rport nine",
        "candidate:f*o 1 udp 1 127.0.0.1 9 typ host",
        "candidate:" + std::string(33, 'f') + " 1 udp 1 127.0.0.1 9 typ host",
        "candidate:1 1 udp 1 127.0.0.1 9 typ host\r\ncandidate:2 1 udp 1 127.0.0.1 10 typ host",
        std::string("candidate:1 1 udp 1 127.0.0.1 9\0 typ host", 40),
        "candidate:\x80\xff\x01 1 udp 1 127.0.0.1 9 typ host",
        "x=candidate:1 1 udp 1 127.0.0.1 9 typ host",
    };
    for (const auto& line : cases)
    {
        SCOPED_TRACE(line);
        std::string error;
        EXPECT_FALSE(CandidateLine::parse(line, &error));
        EXPECT_FALSE(error.empty());
    }
}

TEST(CandidateLine, ClassifiesAddresses)
{
    struct Case
    {
        const char* address;
        bool ip;
        bool loopback;
        bool mdns;
    };
    const Case cases[] = {
        {"127.0.0.1", true, true, false},       {"127.1.2.3", true, true, false},
        {"::1", true, true, false},             {"::ffff:127.0.0.1", true, true, false},
        {"192.0.2.7", true, false, false},      {"fd00::2", true, false, false},
        {"::", true, false, false},             {"abc.local", false, false, true},
        {"ABC.LOCAL", false, false, true},      {"example.org", false, false, false},
        {"local", false, false, false},         {"127.0.0.1.local", false, false, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.address);
        CandidateLine line;
        line.address = c.address;
        EXPECT_EQ(line.isIpLiteral(), c.ip);
        EXPECT_EQ(line.isLoopback(), c.loopback);
        EXPECT_EQ(line.isMdns(), c.mdns);
    }
}

}  // namespace
}  // namespace rtc::impl
