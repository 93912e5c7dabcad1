#pragma once

namespace lumbrane {

// The user's latency mode, kept as an int; any value other than 1 and 2 means compatible.
enum class LatencyMode : int
{
    compatible = 0,
    lowLatency = 1,
    ultraLow = 2
};

// Encoder parameters of one latency mode and the receive-buffer targets for streams sent in it.
struct LatencyPreset
{
    int frameSamples = 960;
    bool lowDelay = false;
    bool inbandFec = true;
    int complexity = 10;
    int packetLossPercent = 5;
    double targetLatency = 0.08;
    int jitterPackets = 4;
    bool adaptive = false;
};

LatencyPreset latencyPresetFor(int mode);

// "compatible", "low-latency" or "ultra-low": the name the room and the stream information carry.
const char* latencyModeName(int mode);

// The mode's frame length in whole milliseconds: 20, 10 or 5.
int latencyFrameMs(int mode);

}  // namespace lumbrane
