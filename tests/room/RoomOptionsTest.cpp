#include <gtest/gtest.h>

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

}  // namespace
}  // namespace lumbrane
