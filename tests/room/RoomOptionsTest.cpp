#include <gtest/gtest.h>

#include <rtc/configuration.hpp>

#include "net/Log.h"
#include "room/RoomOptions.h"

namespace lumbrane {
namespace {

TEST(RoomOptions, Defaults)
{
    const RoomOptions options;
    EXPECT_EQ(options.serverUrl, builtInServerUrl());
    EXPECT_EQ(options.key, builtInApiKey());
    EXPECT_EQ(options.roomCode, "");
    EXPECT_EQ(options.nickname, "Lumbrane Veltor");
    EXPECT_EQ(options.streamName, "DAW Audio");
    EXPECT_EQ(options.hostName, "");
    EXPECT_EQ(options.clientName, "Lumbrane Veltor");
    EXPECT_EQ(options.channels, 2);
    EXPECT_EQ(options.sampleRate, 48000);
    EXPECT_EQ(options.bitrate, 256000);
    EXPECT_EQ(options.mode, "compatible");
    EXPECT_EQ(options.frameMs, 20);
    EXPECT_EQ(options.maxListeners, 16u);
    EXPECT_FALSE(options.listen);
    EXPECT_EQ(options.maxReceiveStreams, 8u);
    EXPECT_TRUE(options.iceServers.empty());
    EXPECT_FALSE(options.skipTlsVerify);
}

TEST(RoomOptions, BuiltInIceServersAreTwoStunThenTwoTurnWithCredentials)
{
    const std::vector<std::string> expected = {
        "stun:stun.l.google.com:19302",
        "stun:eu-0.turn.peerjs.com:3478",
        "turn:peerjs:peerjsp@eu-0.turn.peerjs.com:3478",
        "turn:peerjs:peerjsp@us-0.turn.peerjs.com:3478",
    };
    EXPECT_EQ(builtInIceServers(), expected);
    EXPECT_EQ(defaultIceServers(), expected);
    EXPECT_EQ(builtInTurnUser(), "peerjs");
    EXPECT_EQ(builtInTurnCredential(), "peerjsp");
}

struct ExpectedServer
{
    rtc::IceServer::Type type;
    std::string hostname;
    uint16_t port;
    std::string username;
    std::string password;
};

void expectServers(const rtc::Configuration& config, const std::vector<ExpectedServer>& expected)
{
    ASSERT_EQ(config.iceServers.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
    {
        const auto& server = config.iceServers[i];
        EXPECT_EQ(server.type, expected[i].type) << i;
        EXPECT_EQ(server.hostname, expected[i].hostname) << i;
        EXPECT_EQ(server.port, expected[i].port) << i;
        EXPECT_EQ(server.username, expected[i].username) << i;
        EXPECT_EQ(server.password, expected[i].password) << i;
        if (server.type == rtc::IceServer::Type::Turn)
            EXPECT_EQ(server.relayType, rtc::IceServer::RelayType::TurnUdp) << i;
    }
}

RoomOptions withIceServers(std::vector<std::string> urls)
{
    RoomOptions options;
    options.iceServers = std::move(urls);
    return options;
}

TEST(RoomOptions, EmptyIceListGivesExactlyTheFourBuiltInServers)
{
    using Type = rtc::IceServer::Type;
    expectServers(makeRtcConfiguration(RoomOptions{}), {
                                                           {Type::Stun, "stun.l.google.com", 19302, "", ""},
                                                           {Type::Stun, "eu-0.turn.peerjs.com", 3478, "", ""},
                                                           {Type::Turn, "eu-0.turn.peerjs.com", 3478, "peerjs", "peerjsp"},
                                                           {Type::Turn, "us-0.turn.peerjs.com", 3478, "peerjs", "peerjsp"},
                                                       });
}

TEST(RoomOptions, GivenIceListReplacesTheBuiltInOneInOrder)
{
    using Type = rtc::IceServer::Type;
    expectServers(makeRtcConfiguration(withIceServers({"stun:127.0.0.1:3478"})), {{Type::Stun, "127.0.0.1", 3478, "", ""}});
    expectServers(makeRtcConfiguration(withIceServers({"turn:u:p@relay.example:3479", "stun:stun.example"})),
                  {{Type::Turn, "relay.example", 3479, "u", "p"}, {Type::Stun, "stun.example", 3478, "", ""}});
}

TEST(RoomOptions, ConfigurationKeepsTheLibraryDefaultsBesideTheIceServers)
{
    const rtc::Configuration defaults;
    const auto config = makeRtcConfiguration(RoomOptions{});
    EXPECT_EQ(config.iceTransportPolicy, defaults.iceTransportPolicy);
    EXPECT_EQ(config.enableIceTcp, defaults.enableIceTcp);
    EXPECT_EQ(config.enableLoopbackOnly, defaults.enableLoopbackOnly);
    EXPECT_EQ(config.portRangeBegin, defaults.portRangeBegin);
    EXPECT_EQ(config.portRangeEnd, defaults.portRangeEnd);
    EXPECT_EQ(config.mtu, defaults.mtu);
    EXPECT_EQ(config.maxMessageSize, defaults.maxMessageSize);
}

TEST(RoomOptions, UnreadableIceUrlIsLeftOutWithoutQuotingIt)
{
    using Type = rtc::IceServer::Type;
    const auto config = makeRtcConfiguration(
        withIceServers({"turn:alice:hunter2secret@", "stun:127.0.0.1", "http://bob:pw-hunter3@x"}));
    expectServers(config, {{Type::Stun, "127.0.0.1", 3478, "", ""}});
    const auto log = Log::instance().dump();
    EXPECT_NE(log.find("room: ICE server 1 of 3 has a URL that cannot be read; left out"), std::string::npos);
    EXPECT_NE(log.find("room: ICE server 3 of 3 has a URL that cannot be read; left out"), std::string::npos);
    EXPECT_EQ(log.find("hunter"), std::string::npos);
    EXPECT_EQ(log.find("peerjsp"), std::string::npos);
}

}  // namespace
}  // namespace lumbrane
