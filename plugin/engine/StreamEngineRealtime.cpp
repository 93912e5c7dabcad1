// Everything the host's audio callback reaches. Nothing here locks, allocates, waits or makes
// a system call: the buffers are sized by prepare, the rest is atomics and the rings.

#include <algorithm>
#include <cmath>

#include "engine/StreamEngine.h"

namespace lumbrane {

namespace {

// The meter falls by this per block.
constexpr float peakDecay = 0.86f;

}  // namespace

void StreamEngine::pushInput(const float* const* channels, int numChannels, int numSamples)
{
    // Real-time: no allocation, no lock, no wait.
    if (!prepared.load(std::memory_order_acquire) || channels == nullptr || numChannels < 1 || numSamples < 1)
        return;
    const float* left = channels[0];
    const float* right = numChannels >= 2 ? channels[1] : channels[0];
    if (left == nullptr || right == nullptr)
        return;
    const int piece = inputScratchSize / 2;
    if (piece < 1)
        return;
    for (int offset = 0; offset < numSamples; offset += piece)
        pushInputPiece(left + offset, right + offset, std::min(piece, numSamples - offset));
}

void StreamEngine::pushInputPiece(const float* left, const float* right, int numSamples)
{
    // Real-time: no allocation, no lock, no wait.
    float* scratch = inputScratch.get();
    float peakLeft = 0.0f;
    float peakRight = 0.0f;
    for (int i = 0; i < numSamples; ++i)
    {
        scratch[2 * i] = left[i];
        scratch[2 * i + 1] = right[i];
        peakLeft = std::max(peakLeft, std::abs(left[i]));
        peakRight = std::max(peakRight, std::abs(right[i]));
    }
    sendRing.write(scratch, static_cast<std::size_t>(2 * numSamples));
    captureInput.append(scratch, numSamples);
    const float peaks[2] = {peakLeft, peakRight};
    for (int c = 0; c < 2; ++c)
    {
        const float decayed = inputPeak[static_cast<std::size_t>(c)].load(std::memory_order_relaxed) * peakDecay;
        inputPeak[static_cast<std::size_t>(c)].store(std::max(decayed, peaks[c]), std::memory_order_relaxed);
    }
}

void StreamEngine::mixStreamsInto(float* const* channels, int numChannels, int numSamples)
{
    // Real-time: no allocation, no lock, no wait.
    if (!prepared.load(std::memory_order_acquire) || !listenEnabled.load(std::memory_order_acquire))
        return;
    if (channels == nullptr || numChannels < 1 || numSamples < 1 || !mixScratch)
        return;
    const int piece = mixScratchSize / 2;
    if (piece < 1)
        return;
    const float gain = listenVolume.load(std::memory_order_relaxed);
    hostBlocks.noteCall(numSamples, arrivalNowMs(), sampleRate.load(std::memory_order_relaxed));
    const HostBlocks::Reads& reads = hostBlocks.reads();
    float* pieceChannels[2] = {nullptr, nullptr};
    const int used = std::min(numChannels, 2);
    for (int offset = 0; offset < numSamples; offset += piece)
    {
        for (int c = 0; c < used; ++c)
            pieceChannels[c] = channels[c] + offset;
        mixPiece(pieceChannels, used, std::min(piece, numSamples - offset), gain, reads);
    }
}

void StreamEngine::mixPiece(float* const* channels, int numChannels, int numSamples, float gain,
                            const HostBlocks::Reads& reads)
{
    // Real-time: no allocation, no lock, no wait.
    for (auto& slot : slots)
        slot.mixInto(channels, numChannels, numSamples, gain, mixScratch.get(), fadeScratch.get(), fadeFrames, reads);
}

}  // namespace lumbrane
