#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "net/support/Tone.h"

namespace lumbrane::test {

// Expects a browser's test tone: 440 Hz left and 660 Hz right, at a level a browser's gain and
// Opus leave it, measured after the first half second.
inline void expectBrowserTone(const std::vector<float>& stereo)
{
    const double want[] = {440.0, 660.0};
    for (int channel = 0; channel < 2; ++channel)
    {
        const auto got = measureChannel(stereo, channel, toneRate / 2);
        EXPECT_NEAR(got.hz, want[channel], 0.03 * want[channel]) << "channel " << channel;
        EXPECT_GT(got.rms, 0.1) << "channel " << channel;
        EXPECT_LT(got.rms, 0.6) << "channel " << channel;
    }
}

}  // namespace lumbrane::test
