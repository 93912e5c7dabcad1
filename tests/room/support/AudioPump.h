#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>

namespace lumbrane::test {

// Plays the engine's sender thread: every frame period (20 ms unless told) one stereo Opus
// frame of a sine tone, with its timestamp in 48 kHz samples, handed to `sink`. Stops at
// destruction.
class AudioPump
{
public:
    using Sink = std::function<void(const std::uint8_t*, std::size_t, std::uint32_t)>;

    AudioPump(Sink sink, double frequency = 660.0, std::chrono::milliseconds frame = std::chrono::milliseconds(20));
    ~AudioPump();
    AudioPump(const AudioPump&) = delete;
    AudioPump& operator=(const AudioPump&) = delete;

    long framesSent() const { return sent_; }

private:
    void run(Sink sink, double frequency, std::chrono::milliseconds frame);

    std::atomic<bool> running_{true};
    std::atomic<long> sent_{0};
    std::thread thread_;
};

}  // namespace lumbrane::test
