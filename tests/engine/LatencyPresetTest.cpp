/*
 * Pins the values that latency modes and default connection settings must have, so a changed
 * number fails here first. Each mode is looked up through three separate functions, for preset,
 * name and frame length, and their answers must agree; the settings are checked as a bare
 * ConnectSettings holds them.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/ConnectSettings.h"
#include "engine/LatencyPreset.h"

namespace lumbrane {
namespace {

TEST(LatencyPreset, TableByMode)
{
    struct Case
    {
        int mode;
        const char* name;
        // Written out by hand, so it has to change along with frameSamples: at 48 samples per
        // millisecond, 960 gives 20, 480 gives 10 and 240 gives 5.
        int frameMs;
        LatencyPreset preset;
    };
    // Shared by mode 0 and every out-of-range mode, negative or too large, since those must fall
    // back to it. Values go in by position, so swapping two fields of one type would still
    // compile.
    const LatencyPreset compatibleRow{960, false, true, 10, 5, 0.08, 4, false};
    const Case cases[] = {
        {0, "compatible", 20, compatibleRow},
        {1, "low-latency", 10, {480, true, false, 5, 2, 0.025, 4, true}},
        {2, "ultra-low", 5, {240, true, false, 8, 1, 0.015, 3, true}},
        {3, "compatible", 20, compatibleRow},
        {-1, "compatible", 20, compatibleRow},
        {100, "compatible", 20, compatibleRow},
        {std::numeric_limits<int>::min(), "compatible", 20, compatibleRow},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.mode);
        const auto p = latencyPresetFor(c.mode);
        EXPECT_EQ(p.frameSamples, c.preset.frameSamples);
        EXPECT_EQ(p.lowDelay, c.preset.lowDelay);
        EXPECT_EQ(p.inbandFec, c.preset.inbandFec);
        EXPECT_EQ(p.complexity, c.preset.complexity);
        EXPECT_EQ(p.packetLossPercent, c.preset.packetLossPercent);
        EXPECT_DOUBLE_EQ(p.targetLatency, c.preset.targetLatency);
        EXPECT_EQ(p.jitterPackets, c.preset.jitterPackets);
        EXPECT_EQ(p.adaptive, c.preset.adaptive);
        EXPECT_STREQ(latencyModeName(c.mode), c.name);
        EXPECT_EQ(latencyFrameMs(c.mode), c.frameMs);
    }
}

TEST(ConnectSettings, Defaults)
{
    const ConnectSettings s;
    EXPECT_EQ(s.roomCode, "");
    EXPECT_EQ(s.streamName, "DAW Audio");
    EXPECT_EQ(s.serverUrl, "");
    EXPECT_EQ(s.hostName, "");
    EXPECT_EQ(s.bitrate, 256000);
    EXPECT_FALSE(s.skipTlsVerify);
    EXPECT_FALSE(s.listenEnabled);
    EXPECT_FLOAT_EQ(s.listenVolume, 1.0f);
    EXPECT_EQ(s.streamMode, 0);
    EXPECT_EQ(s.jitterTargetMs, 0);
    EXPECT_FALSE(s.createRoom);
    EXPECT_TRUE(s.requireApproval);
    EXPECT_FALSE(s.sendMuted);
}

}  // namespace
}  // namespace lumbrane
