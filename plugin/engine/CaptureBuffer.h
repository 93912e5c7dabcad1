#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstddef>
#include <vector>

namespace lumbrane {

// One capture tap: a single writer appends interleaved frames while it is armed, until the
// storage is full. Nothing wraps; the last block is cut at the end.
class CaptureBuffer
{
public:
    CaptureBuffer() = default;
    CaptureBuffer(const CaptureBuffer&) = delete;
    CaptureBuffer& operator=(const CaptureBuffer&) = delete;

    // The writer's thread. Never allocates, locks or waits.
    void append(const float* data, int frames);

    // Not while the writer may append: disarms, waits for an append in progress to finish,
    // then sizes the storage (earlier contents are kept where they fit) and rewinds.
    void resize(std::size_t floats, int channelCount);

    // Rewinds and arms (writePos before armed); safe while the writer appends.
    void arm();
    // Stops recording; waits for an append in progress, so what is below writePos stays put.
    void disarm();

    bool isArmed() const { return armed.load(std::memory_order_acquire); }
    bool isFull() const { return !samples.empty() && writePos.load(std::memory_order_acquire) >= samples.size(); }
    bool hasStorage() const { return !samples.empty(); }
    std::size_t capacity() const { return samples.size(); }
    std::size_t written() const { return writePos.load(std::memory_order_acquire); }
    int channelCount() const { return channels; }
    // Whole frames recorded so far.
    std::size_t frames() const { return channels > 0 ? written() / static_cast<std::size_t>(channels) : 0; }
    // The first written() floats, which no writer touches again in this capture.
    std::vector<float> copyWritten() const;

private:
    std::vector<float> samples;
    std::atomic<std::size_t> writePos{0};
    std::atomic<bool> armed{false};
    // Raised by append around its copy, so resize and disarm can wait it out.
    std::atomic<bool> busy{false};
    int channels = 2;
};

// One captured signal as the editor exports it.
struct CaptureTrack
{
    juce::String name;
    int sampleRate = 48000;
    int channels = 2;
    std::vector<float> samples;
};

struct CaptureResult
{
    std::vector<CaptureTrack> tracks;
    juce::String report;
    bool hasSentAudio = false;
};

}  // namespace lumbrane
