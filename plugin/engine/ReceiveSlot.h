#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#include "engine/CaptureBuffer.h"
#include "engine/SampleRing.h"
#include "engine/StreamResampler.h"

namespace lumbrane {

// One incoming stream: resampled to the host rate by the networking thread, buffered in its
// ring and read by the mixer on the audio thread. The engine's slot-registry mutex guards
// everything but the atomics and the ring's consumer side.
struct ReceiveSlot
{
    std::atomic<bool> active{false};
    // The mixer reads the slot; set when the fill reaches startFill, cleared on a short read.
    std::atomic<bool> playing{false};
    std::size_t startFill = 0;
    SampleRing ring;
    StreamResampler resampler;
    // Host-rate frames owed to the ring beyond the whole frames made so far.
    double owedFrames = 0.0;
    std::vector<float> interleaved;
    std::string connectionId;
    std::string name;
    double expectedIntervalMs = 20.0;
    double jitterMs = 0.0;
    double lastArrivalMs = 0.0;
    bool haveArrival = false;
    bool adaptive = false;
    double frameMs = 20.0;
    double targetMs = 80.0;
    double baseTargetMs = 80.0;
    double minTargetMs = 40.0;
    double maxTargetMs = 200.0;
    // Adaptive slots: audio arriving while more than this is buffered is dropped; 0 = no bound.
    std::size_t maxFill = 0;
    // The bound from the base target; maxFill never falls below it.
    std::size_t baseMaxFill = 0;
    std::atomic<int> underruns{0};
    int seenUnderruns = 0;
    CaptureBuffer capture;
};

}  // namespace lumbrane
