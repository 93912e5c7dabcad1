#include "net/support/Tone.h"

#include <cmath>
#include <numbers>

namespace lumbrane::test {

std::vector<float> stereoTone(int frames, double leftHz, double rightHz, float amplitude, int startFrame)
{
    std::vector<float> out(2 * static_cast<std::size_t>(frames));
    for (int i = 0; i < frames; ++i)
    {
        const double t = static_cast<double>(startFrame + i) / toneRate;
        out[2 * i] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * leftHz * t));
        out[2 * i + 1] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * rightHz * t));
    }
    return out;
}

ChannelMeasure measureChannel(const std::vector<float>& stereo, int channel, std::size_t skipFrames)
{
    const std::size_t frames = stereo.size() / 2;
    if (frames <= skipFrames)
        return {};
    double sum = 0;
    int crossings = 0;
    float previous = stereo[2 * skipFrames + channel];
    for (std::size_t i = skipFrames; i < frames; ++i)
    {
        const float s = stereo[2 * i + channel];
        sum += double(s) * s;
        if (previous < 0 && s >= 0)
            ++crossings;
        previous = s;
    }
    const double seconds = double(frames - skipFrames) / toneRate;
    return {std::sqrt(sum / double(frames - skipFrames)), crossings / seconds};
}

}  // namespace lumbrane::test
