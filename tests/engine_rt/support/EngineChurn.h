#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "engine/StreamEngine.h"

namespace lumbrane::test {

// Loudness of every fed stream; with eight of them at the largest listen volume the mix
// stays below mixBound.
constexpr float fedAmplitude = 0.25f;
// A little over eight streams at full volume, for the resamplers' overshoot.
constexpr float mixBound = 8 * StreamEngine::maxListenVolume * fedAmplitude * 1.1f;

// The host's audio callback: input into the engine, then the mix into a cleared output.
// Its buffers are made up front, so a block allocates nothing of its own.
class HostCallback
{
public:
    HostCallback(int largestBlock, int inputChannels, int outputChannels);

    // Audio thread.
    void runBlock(StreamEngine& engine, int frames);

    int inputChannels() const { return static_cast<int>(inputs.size()); }
    int outputChannels() const { return static_cast<int>(outputs.size()); }

    std::uint64_t blocks = 0;
    // Blocks whose output held something of the received streams.
    std::uint64_t blocksWithAudio = 0;
    std::uint64_t nonFiniteSamples = 0;
    float loudest = 0.0f;

private:
    std::vector<std::vector<float>> inputs;
    std::vector<std::vector<float>> outputs;
    std::vector<const float*> inputPointers;
    std::vector<float*> outputPointers;
    double phase = 0.0;
};

struct FeedTally
{
    std::atomic<std::uint64_t> starts{0};
    std::atomic<std::uint64_t> calls{0};
    std::atomic<std::uint64_t> ends{0};
    std::atomic<std::uint64_t> clears{0};
};

// The networking threads' part: streams start (some beyond the eight slots), receive real
// frames in bursts and pauses so they fill, play and run dry, and end one by one or all at once.
void feedStreams(StreamEngine& engine, std::uint32_t seed, const std::atomic<bool>& stop, FeedTally& tally);

struct SwitchTally
{
    std::atomic<std::uint64_t> switches{0};
    // Queries that saw an impossible state: a stream count outside 0..8, a statistic that is
    // not a finite number.
    std::atomic<std::uint64_t> inconsistent{0};
};

// The editor's part: listening on and off, volume, jitter target and mute, and the queries of
// its timer. Ends with listening on.
void switchListening(StreamEngine& engine, std::uint32_t seed, const std::atomic<bool>& stop, SwitchTally& tally);

}  // namespace lumbrane::test
