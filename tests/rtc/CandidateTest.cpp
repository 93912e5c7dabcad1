/*
 * Pins down how a Candidate reads an ICE candidate line and writes it back. A table of accepted
 * lines goes through the constructor, then the accessors, both string forms and a second parse of
 * the written line are compared with the expected values. Another table holds lines that must
 * throw std::invalid_argument. The last test covers the mid, which can come from the constructor,
 * from hintMid() or from setMid(), and the state of a default-constructed candidate.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "rtc/candidate.hpp"

namespace rtc {
namespace {

using Family = Candidate::Family;
using Transport = Candidate::TransportType;
using Type = Candidate::Type;

// One accepted line with what the accessors must report for it. The component is not a field here:
// the loop works it out from the row's name.
struct Case
{
    const char* name;
    std::string input;
    std::string candidate;  // what candidate() gives back
    Type type;
    Transport transport;
    Family family;
    std::string host;
    // Compared only when the address is resolved, so the mdns row's 50000 is not checked: port()
    // must be empty there.
    uint16_t port;
    uint32_t priority;
};

TEST(Candidate, ParsesLines)
{
    // The tokens after `typ host` must come back from candidate() unchanged, so the same string
    // serves as input and as expected output.
    const std::string chromium =
        "candidate:825545205 1 udp 2122194687 127.0.0.1 51842 typ host generation 0 ufrag nEMR network-id 3 "
        "network-cost 50";
    // Upper-case UDP must parse as Transport::Udp, yet candidate() keeps the spelling it was
    // given. Two rows wrap this line in a leading `a=` or a trailing CRLF, and neither may show up
    // in candidate().
    const std::string nice = "candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host";
    const std::string mdns = "candidate:3 1 udp 2122262783 9b36eaac-bb2e-49bb-bb78-21c41c499900.local 50000 typ host "
                             "generation 0 network-id 1";
    // In the row with extra blanks, the double space, the tab and the trailing space come down to
    // single spaces between fields. For TCP the transport value follows the tcptype token, and a
    // line without one gives TcpUnknown. A transport or type word such as sctp or other is
    // accepted and reported as Unknown rather than refused.
    const std::vector<Case> cases = {
        {"chromium, extra tokens", chromium, chromium, Type::Host, Transport::Udp, Family::Ipv4, "127.0.0.1", 51842,
         2122194687},
        {"libnice with a=", "a=" + nice, nice, Type::Host, Transport::Udp, Family::Ipv4, "127.0.0.1", 40000,
         2015363327},
        {"trailing line end", nice + "\r\n", nice, Type::Host, Transport::Udp, Family::Ipv4, "127.0.0.1", 40000,
         2015363327},
        {"ipv6", "candidate:2 1 udp 2122262783 ::1 50001 typ host", "candidate:2 1 udp 2122262783 ::1 50001 typ host",
         Type::Host, Transport::Udp, Family::Ipv6, "::1", 50001, 2122262783},
        {"ipv6 global", "candidate:2 1 UDP 1 2001:db8::5:1 9 typ host", "candidate:2 1 UDP 1 2001:db8::5:1 9 typ host",
         Type::Host, Transport::Udp, Family::Ipv6, "2001:db8::5:1", 9, 1},
        {"mdns", mdns, mdns, Type::Host, Transport::Udp, Family::Unresolved,
         "9b36eaac-bb2e-49bb-bb78-21c41c499900.local", 50000, 2122262783},
        {"srflx with related address",
         "candidate:842163049 1 udp 1677729535 203.0.113.7 61000 typ srflx raddr 10.0.0.2 rport 50000",
         "candidate:842163049 1 udp 1677729535 203.0.113.7 61000 typ srflx raddr 10.0.0.2 rport 50000",
         Type::ServerReflexive, Transport::Udp, Family::Ipv4, "203.0.113.7", 61000, 1677729535},
        {"prflx", "candidate:9 1 udp 1845501695 127.0.0.1 40001 typ prflx",
         "candidate:9 1 udp 1845501695 127.0.0.1 40001 typ prflx", Type::PeerReflexive, Transport::Udp, Family::Ipv4,
         "127.0.0.1", 40001, 1845501695},
        {"relay", "candidate:5 1 udp 41885439 198.51.100.1 3478 typ relay raddr 0.0.0.0 rport 0",
         "candidate:5 1 udp 41885439 198.51.100.1 3478 typ relay raddr 0.0.0.0 rport 0", Type::Relayed,
         Transport::Udp, Family::Ipv4, "198.51.100.1", 3478, 41885439},
        {"tcp active", "candidate:4 1 tcp 1518280447 127.0.0.1 9 typ host tcptype active generation 0",
         "candidate:4 1 tcp 1518280447 127.0.0.1 9 typ host tcptype active generation 0", Type::Host,
         Transport::TcpActive, Family::Ipv4, "127.0.0.1", 9, 1518280447},
        {"TCP passive", "candidate:4 1 TCP 1518280447 127.0.0.1 9000 typ host tcptype passive",
         "candidate:4 1 TCP 1518280447 127.0.0.1 9000 typ host tcptype passive", Type::Host, Transport::TcpPassive,
         Family::Ipv4, "127.0.0.1", 9000, 1518280447},
        {"tcp so", "candidate:4 1 tcp 1 127.0.0.1 9000 typ host tcptype so",
         "candidate:4 1 tcp 1 127.0.0.1 9000 typ host tcptype so", Type::Host, Transport::TcpSo, Family::Ipv4,
         "127.0.0.1", 9000, 1},
        {"tcp without tcptype", "candidate:4 1 tcp 1 127.0.0.1 9000 typ host",
         "candidate:4 1 tcp 1 127.0.0.1 9000 typ host", Type::Host, Transport::TcpUnknown, Family::Ipv4, "127.0.0.1",
         9000, 1},
        {"other transport and type", "candidate:4 2 sctp 1 127.0.0.1 9000 typ other",
         "candidate:4 2 sctp 1 127.0.0.1 9000 typ other", Type::Unknown, Transport::Unknown, Family::Ipv4, "127.0.0.1",
         9000, 1},
        {"extra blanks", "candidate:1  1 udp\t1 127.0.0.1 9 typ host ", "candidate:1 1 udp 1 127.0.0.1 9 typ host",
         Type::Host, Transport::Udp, Family::Ipv4, "127.0.0.1", 9, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Candidate candidate(c.input, "0");
        EXPECT_EQ(candidate.candidate(), c.candidate);
        // Converting to std::string puts the `a=` in front that candidate() leaves out, even when
        // the input had none.
        EXPECT_EQ(std::string(candidate), "a=" + c.candidate);
        EXPECT_EQ(candidate.mid(), "0");
        EXPECT_EQ(candidate.type(), c.type);
        EXPECT_EQ(candidate.transportType(), c.transport);
        EXPECT_EQ(candidate.family(), c.family);
        EXPECT_EQ(candidate.hostname(), c.host);
        EXPECT_EQ(candidate.priority(), c.priority);
        // Component 2 occurs in a single row, recognised by its name. Renaming that row, or adding
        // one with another component, means changing this line too. The mdns check below depends
        // on a row's name in the same way.
        EXPECT_EQ(candidate.component(), std::string(c.name) == "other transport and type" ? 2u : 1u);
        bool resolved = c.family != Family::Unresolved;
        EXPECT_EQ(candidate.isResolved(), resolved);
        EXPECT_EQ(candidate.address(), resolved ? std::optional<std::string>(c.host) : std::nullopt);
        EXPECT_EQ(candidate.port(), resolved ? std::optional<uint16_t>(c.port) : std::nullopt);
        EXPECT_EQ(candidate.isMdns(), std::string(c.name) == "mdns");
        // What we write reads back the same.
        EXPECT_EQ(Candidate(candidate.candidate(), "0"), candidate);
    }
}

TEST(Candidate, RefusesWhatIsNotACandidate)
{
    // Several rows sit one step past a limit: port 65536 is over 16 bits, priority 4294967296 is
    // 2^32, components 0 and 257 lie on either side of 1 to 256, and 33 characters is one too many
    // for a foundation. The NUL row passes its length, 41, because a string made from the bare
    // literal would end after `127.0`. A CR is refused inside the line, though a CRLF at its end
    // is accepted above.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty", ""},
        {"prefix only", "candidate:"},
        {"end of candidates", "a=end-of-candidates"},
        {"other attribute", "a=mid:0"},
        {"too few fields", "candidate:1 1 udp 2122194687 127.0.0.1 51842 typ"},
        {"no typ", "candidate:1 1 udp 2122194687 127.0.0.1 51842 type host"},
        {"port too big", "candidate:1 1 udp 1 127.0.0.1 65536 typ host"},
        {"port not a number", "candidate:1 1 udp 1 127.0.0.1 http typ host"},
        {"negative port", "candidate:1 1 udp 1 127.0.0.1 -1 typ host"},
        {"priority over 32 bits", "candidate:1 1 udp 4294967296 127.0.0.1 9 typ host"},
        {"huge priority", "candidate:1 1 udp 99999999999999999999999999 127.0.0.1 9 typ host"},
        {"component 0", "candidate:1 0 udp 1 127.0.0.1 9 typ host"},
        {"component 257", "candidate:1 257 udp 1 127.0.0.1 9 typ host"},
        {"foundation too long", "candidate:" + std::string(33, '1') + " 1 udp 1 127.0.0.1 9 typ host"},
        {"foundation not ice-chars", "candidate:a-b 1 udp 1 127.0.0.1 9 typ host"},
        {"control byte", std::string("candidate:1 1 udp 1 127.0.0.1 9 typ host\x01", 42)},
        {"NUL byte", std::string("candidate:1 1 udp 1 127.0\0.0.1 9 typ host", 41)},
        {"CR inside", "candidate:1 1 udp 1 127.0.0.1\r9 typ host"},
    };
    // The braces matter: `Candidate(text);` as a statement would declare a new,
    // default-constructed variable called text, and nothing would be parsed.
    for (const auto& [what, text] : cases)
        EXPECT_THROW(Candidate{text}, std::invalid_argument) << what;
}

TEST(Candidate, Mid)
{
    Candidate none("candidate:1 1 udp 1 127.0.0.1 9 typ host");
    EXPECT_EQ(none.mid(), "");
    none.hintMid("0");
    EXPECT_EQ(none.mid(), "0");
    // A hint fills an empty mid and no more: once "0" is there, the hint "1" changes nothing,
    // whereas setMid() overwrites it.
    none.hintMid("1");
    EXPECT_EQ(none.mid(), "0");
    none.setMid("audio");
    EXPECT_EQ(none.mid(), "audio");

    // Equal lines with different mids are different candidates.
    EXPECT_NE(Candidate("candidate:1 1 udp 1 127.0.0.1 9 typ host", "0"),
              Candidate("candidate:1 1 udp 1 127.0.0.1 9 typ host", "1"));

    // Default construction gives a valid empty value, although parsing an empty string throws.
    Candidate empty;
    EXPECT_EQ(empty.candidate(), "");
    EXPECT_EQ(empty.type(), Type::Unknown);
    EXPECT_FALSE(empty.isResolved());
}

}  // namespace
}  // namespace rtc
