#include "net/support/Tone.h"

#include <chrono>
#include <cmath>
#include <numbers>

#include "net/MediaLink.h"
#include "net/OpusEncoderHandle.h"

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


ToneSender::ToneSender(MediaLink& link, double leftHz, double rightHz, int frameMs, double seconds)
{
    thread_ = std::thread([this, &link, leftHz, rightHz, frameMs, seconds] {
        OpusEncoderHandle encoder;
        std::string error;
        if (!encoder.init({}, error))
            return;
        const int frameSamples = 48 * frameMs;
        const int frames = static_cast<int>(seconds * 1000 / frameMs);
        std::vector<std::uint8_t> packet(1500);
        const auto period = std::chrono::milliseconds(frameMs);
        auto next = std::chrono::steady_clock::now();
        for (int i = 0; i < frames && !stop_.load(); ++i)
        {
            const auto pcm = stereoTone(frameSamples, leftHz, rightHz, 0.5f, i * frameSamples);
            const int length = encoder.encode(pcm.data(), frameSamples, packet.data(), int(packet.size()));
            if (length > 0)
                link.sendFrame(packet.data(), std::size_t(length), std::uint32_t(i * frameSamples));
            sent_.store(i + 1);
            next += period;
            std::this_thread::sleep_until(next);
        }
    });
}

ToneSender::~ToneSender()
{
    stop_.store(true);
    if (thread_.joinable())
        thread_.join();
}

}  // namespace lumbrane::test
