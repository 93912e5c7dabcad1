/*
 * Checks how an IceServer is built from a STUN or TURN URL or from separate arguments. One table
 * lists URLs with the fields they must yield, and another lists URLs that must throw
 * std::invalid_argument. A further test makes sure that the text of such an exception does not
 * repeat the password from the URL.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtc/configuration.hpp"

namespace rtc {
namespace {

using Relay = IceServer::RelayType;
using Type = IceServer::Type;

// `relay` is compared for TURN rows alone; in the STUN rows its value has no effect.
struct Case
{
    std::string url;
    Type type;
    std::string hostname;
    uint16_t port;
    std::string username;
    std::string password;
    Relay relay;
};

TEST(IceServer, ParsesUrls)
{
    // Without a port, stun and turn give 3478, stuns and turns 5349. IPv6 brackets are needed in
    // the URL but dropped from the hostname. Credentials are split before percent-decoding:
    // `us%40er:pa%3Ass%25` gives the user `us@er` and the password `pa:ss%`, so an escaped colon
    // or at sign does not act as a separator. With turns the relay type stays TurnTls even when
    // the query says tcp.
    const std::vector<Case> cases = {
        {"stun:stun.example.org", Type::Stun, "stun.example.org", 3478, "", "", Relay::TurnUdp},
        {"stun:stun.example.org:19302", Type::Stun, "stun.example.org", 19302, "", "", Relay::TurnUdp},
        {"STUN:stun.example.org", Type::Stun, "stun.example.org", 3478, "", "", Relay::TurnUdp},
        {"stun://stun.example.org:3479", Type::Stun, "stun.example.org", 3479, "", "", Relay::TurnUdp},
        {"stuns:stun.example.org", Type::Stun, "stun.example.org", 5349, "", "", Relay::TurnUdp},
        {"stun:192.0.2.1:3478", Type::Stun, "192.0.2.1", 3478, "", "", Relay::TurnUdp},
        {"stun:[::1]", Type::Stun, "::1", 3478, "", "", Relay::TurnUdp},
        {"stun:[2001:db8::1]:5000", Type::Stun, "2001:db8::1", 5000, "", "", Relay::TurnUdp},
        {"turn:abcdef:ghijklm@turn.example.org", Type::Turn, "turn.example.org", 3478, "abcdef", "ghijklm",
         Relay::TurnUdp},
        {"turn:u:p@turn.example.org:3479?transport=udp", Type::Turn, "turn.example.org", 3479, "u", "p",
         Relay::TurnUdp},
        {"turn:u:p@turn.example.org?transport=tcp", Type::Turn, "turn.example.org", 3478, "u", "p", Relay::TurnTcp},
        {"turn:u:p@turn.example.org?transport=TCP", Type::Turn, "turn.example.org", 3478, "u", "p", Relay::TurnTcp},
        {"turns:u:p@turn.example.org", Type::Turn, "turn.example.org", 5349, "u", "p", Relay::TurnTls},
        {"turns:u:p@turn.example.org:443?transport=tcp", Type::Turn, "turn.example.org", 443, "u", "p",
         Relay::TurnTls},
        {"turn:us%40er:pa%3Ass%25@[::1]:3478", Type::Turn, "::1", 3478, "us@er", "pa:ss%", Relay::TurnUdp},
        {"turn:onlyuser@turn.example.org", Type::Turn, "turn.example.org", 3478, "onlyuser", "", Relay::TurnUdp},
        {"turn:turn.example.org", Type::Turn, "turn.example.org", 3478, "", "", Relay::TurnUdp},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        IceServer server(c.url);
        EXPECT_EQ(server.type, c.type);
        EXPECT_EQ(server.hostname, c.hostname);
        EXPECT_EQ(server.port, c.port);
        EXPECT_EQ(server.username, c.username);
        EXPECT_EQ(server.password, c.password);
        if (c.type == Type::Turn)
            EXPECT_EQ(server.relayType, c.relay);
    }
}

TEST(IceServer, RefusesBadUrls)
{
    // Ports must lie within 1 to 65535, and a colon must be followed by one. Credentials and a
    // query are refused for stun, as are an unknown query key, a transport that does not suit the
    // scheme and an incomplete or non-hex percent escape. The braces in IceServer{url} keep the
    // statement from declaring a variable called url.
    for (const char* url : {
             "",
             "stun.example.org",
             "http://stun.example.org",
             "stun:",
             "stun::3478",
             "stun:host:",
             "stun:host:0",
             "stun:host:65536",
             "stun:host:99999999999999999999999",
             "stun:host:abc",
             "stun:host:-1",
             "stun:u:p@host",
             "stun:host?transport=udp",
             "stun:[::1",
             "stun:[::1]x",
             "stun:host name",
             "stun:host/path",
             "stun:host#frag",
             "turn:u:p@",
             "turn:u:p@host?transport=sctp",
             "turn:u:p@host?transport",
             "turn:u:p@host?foo=udp",
             "turns:u:p@host?transport=udp",
             "turn:u:p%zz@host",
             "turn:u:p%4@host",
         })
        EXPECT_THROW(IceServer{url}, std::invalid_argument) << url;
}

TEST(IceServer, ErrorsNeverShowTheCredential)
{
    // The same password fails here for four different reasons: a port out of range, an unknown
    // transport, a bad escape inside the password itself, and a scheme that takes no credentials.
    for (const char* url : {"turn:user:s3cretpw@host:99999", "turn:user:s3cretpw@host?transport=sctp",
                            "turn:user:s3cretpw%zz@host", "stuns:user:s3cretpw@host"}) {
        try {
            IceServer server(url);
            // Without this, an accepted URL would skip the catch block and the test would pass
            // without checking anything.
            ADD_FAILURE() << "accepted a bad URL";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()).find("s3cretpw"), std::string::npos) << e.what();
        }
    }
}

TEST(IceServer, ExplicitConstructors)
{
    // The cast picks the constructor with a numeric port. The one with a string needs digits, so
    // "3479" works while a service name such as "stun" is refused.
    IceServer stun("stun.example.org", uint16_t(19302));
    EXPECT_EQ(stun.type, Type::Stun);
    EXPECT_EQ(stun.port, 19302);
    IceServer service("stun.example.org", std::string("3479"));
    EXPECT_EQ(service.port, 3479);
    EXPECT_THROW(IceServer("stun.example.org", std::string("stun")), std::invalid_argument);

    IceServer turn("turn.example.org", uint16_t(3478), "u", "p", Relay::TurnTcp);
    EXPECT_EQ(turn.type, Type::Turn);
    EXPECT_EQ(turn.username, "u");
    EXPECT_EQ(turn.password, "p");
    EXPECT_EQ(turn.relayType, Relay::TurnTcp);
}

}  // namespace
}  // namespace rtc
