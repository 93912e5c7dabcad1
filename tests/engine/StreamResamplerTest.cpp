#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/StreamResampler.h"

namespace lumbrane {
namespace {

// Frames in at one rate, out at another, as the sender and the slots run it: over a long run
// exactly speed × output frames are taken, and what waits stays small.
TEST(StreamResampler, ConsumesExactlyTheRatioWithoutDrift)
{
    struct Case
    {
        double inRate;
        double outRate;
        int outFrames;
    };
    const Case cases[] = {{44100, 48000, 240}, {44100, 48000, 960}, {48000, 44100, 220}, {22050, 48000, 240},
                          {96000, 48000, 480}, {48000, 96000, 480}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.inRate << " -> " << c.outRate << " x" << c.outFrames);
        const double speed = c.inRate / c.outRate;
        StreamResampler resampler;
        std::vector<float> in, out(static_cast<size_t>(2 * c.outFrames));
        long long pushed = 0;
        long long made = 0;
        const int rounds = 20000;
        for (int round = 0; round < rounds; ++round)
        {
            const int needed = resampler.framesNeeded(speed, c.outFrames);
            in.assign(static_cast<size_t>(2 * needed), 0.5f);
            resampler.push(in.data(), needed);
            pushed += needed;
            made += resampler.produce(speed, out.data(), c.outFrames);
            EXPECT_LE(resampler.pendingFrames(), static_cast<int>(std::ceil(speed * c.outFrames)) + 3);
        }
        EXPECT_EQ(made, static_cast<long long>(rounds) * c.outFrames);
        const double consumed = static_cast<double>(pushed - resampler.pendingFrames());
        EXPECT_NEAR(consumed, speed * static_cast<double>(made), 3.0);
    }
}

TEST(StreamResampler, ProducesNoMoreThanPendingAllows)
{
    StreamResampler resampler;
    std::vector<float> in(2 * 100, 0.1f), out(2 * 1000);
    resampler.push(in.data(), 100);
    const int made = resampler.produce(0.5, out.data(), 1000);
    EXPECT_GT(made, 150);
    EXPECT_LE(made, 200);
    EXPECT_EQ(resampler.produce(0.5, out.data(), 1000), 0);
}

TEST(StreamResampler, ToneStaysATone)
{
    // A 1 kHz sine from 44.1 kHz to 48 kHz keeps its level across frame boundaries.
    StreamResampler resampler;
    const double speed = 44100.0 / 48000.0;
    long long phase = 0;
    std::vector<float> in, out(2 * 240);
    double peak = 0.0;
    double energy = 0.0;
    long long count = 0;
    for (int round = 0; round < 400; ++round)
    {
        const int needed = resampler.framesNeeded(speed, 240);
        in.resize(static_cast<size_t>(2 * needed));
        for (int i = 0; i < needed; ++i, ++phase)
            in[static_cast<size_t>(2 * i)] = in[static_cast<size_t>(2 * i + 1)] =
                static_cast<float>(0.5 * std::sin(2.0 * M_PI * 1000.0 * static_cast<double>(phase) / 44100.0));
        resampler.push(in.data(), needed);
        ASSERT_EQ(resampler.produce(speed, out.data(), 240), 240);
        if (round < 10)
            continue;
        for (int i = 0; i < 240; ++i)
        {
            peak = std::max(peak, std::abs(static_cast<double>(out[static_cast<size_t>(2 * i)])));
            energy += out[static_cast<size_t>(2 * i)] * out[static_cast<size_t>(2 * i)];
            ++count;
        }
    }
    EXPECT_NEAR(peak, 0.5, 0.02);
    EXPECT_NEAR(std::sqrt(energy / static_cast<double>(count)), 0.5 / std::sqrt(2.0), 0.01);
}

}  // namespace
}  // namespace lumbrane
