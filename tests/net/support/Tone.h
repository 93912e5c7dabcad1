#pragma once

#include <cstddef>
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
