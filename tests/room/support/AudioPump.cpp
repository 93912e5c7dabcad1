#include "room/support/AudioPump.h"

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "net/OpusEncoderHandle.h"

namespace lumbrane::test {

AudioPump::AudioPump(Sink sink, double frequency, std::chrono::milliseconds frame)
    : thread_([this, sink = std::move(sink), frequency, frame] { run(sink, frequency, frame); })
{
}

AudioPump::~AudioPump()
{
    running_ = false;
    thread_.join();
}

void AudioPump::run(Sink sink, double frequency, std::chrono::milliseconds frame)
{
    const int frameSamples = 48 * static_cast<int>(frame.count());
    OpusEncoderHandle encoder;
    std::string error;
    if (!encoder.init({}, error))
        return;
    std::vector<float> pcm(frameSamples * 2);
    std::vector<std::uint8_t> packet(4000);
    std::uint32_t timestamp = 0;
    long position = 0;
    auto due = std::chrono::steady_clock::now();
    while (running_)
    {
        for (int i = 0; i < frameSamples; ++i, ++position)
        {
            const float v = 0.4f * static_cast<float>(std::sin(2.0 * M_PI * frequency * position / 48000.0));
            pcm[2 * i] = v;
            pcm[2 * i + 1] = v;
        }
        const int size = encoder.encode(pcm.data(), frameSamples, packet.data(), static_cast<int>(packet.size()));
        if (size > 0)
        {
            sink(packet.data(), static_cast<std::size_t>(size), timestamp);
            ++sent_;
        }
        timestamp += frameSamples;
        due += frame;
        std::this_thread::sleep_until(due);
    }
}

}  // namespace lumbrane::test
