#pragma once

#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace lumbrane::test {

constexpr int toneRate = 48000;

// Interleaved stereo sine: a different frequency per channel, so a swap or a mono mix-down shows.
std::vector<float> stereoTone(int frames, double leftHz, double rightHz, float amplitude, int startFrame = 0);

struct ChannelMeasure
{
    double rms = 0;
    double hz = 0;
};

// RMS level and frequency (by rising zero crossings) of one channel of interleaved stereo at
// 48 kHz, from frame `skipFrames` on.
ChannelMeasure measureChannel(const std::vector<float>& stereo, int channel, std::size_t skipFrames);

}  // namespace lumbrane::test

namespace lumbrane {
class MediaLink;
}

namespace lumbrane::test {

// Encodes a stereo tone with our Opus encoder and hands it to a link in real time, one frame
// per frame period, as the sender thread would, for at most `seconds`. Stops when destroyed.
class ToneSender
{
public:
    ToneSender(MediaLink& link, double leftHz, double rightHz, int frameMs, double seconds);
    ~ToneSender();
    ToneSender(const ToneSender&) = delete;
    ToneSender& operator=(const ToneSender&) = delete;

    int framesSent() const { return sent_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> sent_{0};
    std::thread thread_;
};

}  // namespace lumbrane::test
