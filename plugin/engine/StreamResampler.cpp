#include "engine/StreamResampler.h"

#include <algorithm>
#include <cmath>

namespace lumbrane {

namespace {

// An interpolator can take one frame more than speed × output before it has made them all.
constexpr int consumptionSlack = 2;

}  // namespace

StreamResampler::StreamResampler()
{
    reset();
}

void StreamResampler::reset()
{
    for (auto& interpolator : interpolators)
        interpolator.reset();
    pending = 0;
}

int StreamResampler::framesNeeded(double speed, int outFrames) const
{
    const int wanted = static_cast<int>(std::ceil(speed * outFrames)) + consumptionSlack;
    return std::max(0, wanted - pending);
}

int StreamResampler::framesAvailable(double speed) const
{
    if (speed <= 0.0 || pending <= consumptionSlack)
        return 0;
    return static_cast<int>(std::floor((pending - consumptionSlack) / speed));
}

void StreamResampler::push(const float* interleaved, int frames)
{
    if (frames <= 0)
        return;
    const auto needed = static_cast<size_t>(pending + frames);
    for (auto& channel : input)
        if (channel.size() < needed)
            channel.resize(needed);
    for (int i = 0; i < frames; ++i)
    {
        input[0][static_cast<size_t>(pending + i)] = interleaved[2 * i];
        input[1][static_cast<size_t>(pending + i)] = interleaved[2 * i + 1];
    }
    pending += frames;
}

int StreamResampler::produce(double speed, float* interleaved, int outFrames)
{
    const int frames = std::min(outFrames, framesAvailable(speed));
    if (frames <= 0)
        return 0;
    for (auto& channel : output)
        if (channel.size() < static_cast<size_t>(frames))
            channel.resize(static_cast<size_t>(frames));
    int used = 0;
    for (int c = 0; c < 2; ++c)
        used = interpolators[c].process(speed, input[c].data(), output[c].data(), frames, pending, 0);
    for (int i = 0; i < frames; ++i)
    {
        interleaved[2 * i] = output[0][static_cast<size_t>(i)];
        interleaved[2 * i + 1] = output[1][static_cast<size_t>(i)];
    }
    used = std::clamp(used, 0, pending);
    for (auto& channel : input)
        std::copy(channel.begin() + used, channel.begin() + pending, channel.begin());
    pending -= used;
    return frames;
}

}  // namespace lumbrane
