#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <vector>

namespace lumbrane {

// Stereo resampling of a continuous stream. The input frames the interpolators have not used
// yet stay pending for the next call, so over time exactly speed × output frames are consumed
// and a rate such as 44.1 kHz against 48 kHz neither drifts nor reads past its input.
// Used by one thread at a time.
class StreamResampler
{
public:
    StreamResampler();

    // Fresh history (zeros) and nothing pending.
    void reset();

    // Input frames to push before outFrames can be made at speed (input frames per output frame).
    int framesNeeded(double speed, int outFrames) const;

    // The most output frames that what is pending can make at speed.
    int framesAvailable(double speed) const;

    // Appends interleaved stereo frames; storage grows as needed.
    void push(const float* interleaved, int frames);

    // Makes up to outFrames interleaved frames from what is pending and returns how many.
    int produce(double speed, float* interleaved, int outFrames);

    int pendingFrames() const { return pending; }

private:
    juce::LagrangeInterpolator interpolators[2];
    std::vector<float> input[2];
    std::vector<float> output[2];
    int pending = 0;
};

}  // namespace lumbrane
