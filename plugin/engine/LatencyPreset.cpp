#include "engine/LatencyPreset.h"

namespace lumbrane {

LatencyPreset latencyPresetFor(int mode)
{
    switch (static_cast<LatencyMode>(mode))
    {
    case LatencyMode::lowLatency:
        return {480, true, false, 5, 2, 0.025, 4, true};
    case LatencyMode::ultraLow:
        return {240, true, false, 8, 1, 0.015, 3, true};
    default:
        return {960, false, true, 10, 5, 0.08, 4, false};
    }
}

const char* latencyModeName(int mode)
{
    switch (static_cast<LatencyMode>(mode))
    {
    case LatencyMode::lowLatency:
        return "low-latency";
    case LatencyMode::ultraLow:
        return "ultra-low";
    default:
        return "compatible";
    }
}

int latencyFrameMs(int mode)
{
    return latencyPresetFor(mode).frameSamples * 1000 / 48000;
}

}  // namespace lumbrane
