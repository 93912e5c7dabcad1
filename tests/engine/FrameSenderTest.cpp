#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/FrameSender.h"
#include "engine/LatencyPreset.h"

namespace lumbrane {
namespace {

struct Sending
{
    explicit Sending(int mode)
    {
        const auto preset = latencyPresetFor(mode);
        OpusEncoderHandle::Settings s;
        s.complexity = preset.complexity;
        s.lowDelay = preset.lowDelay;
        std::string error;
        EXPECT_TRUE(encoder.init(s, error)) << error;
        ring.reset(65536);
        tap.resize(1000, 2);
    }
    void push(int frames, float value)
    {
        std::vector<float> block(static_cast<size_t>(2 * frames), value);
        ring.write(block.data(), block.size());
    }
    SampleRing ring;
    OpusEncoderHandle encoder;
    CaptureBuffer tap;
};

TEST(FrameSender, ShortInputSendsSilenceAndKeepsWhatWaits)
{
    Sending s(2);
    FrameSender sender(240);
    s.push(100, 0.5f);
    EXPECT_GT(sender.makeFrame(s.ring, 48000, false, s.encoder, s.tap), 0);
    EXPECT_EQ(sender.frameData()[0], 0.0f);
    EXPECT_EQ(s.ring.available(), 200u);
    // The resampler keeps two frames beyond the frame in hand; its first samples ramp up
    // from its silent history.
    s.push(142, 0.5f);
    sender.makeFrame(s.ring, 48000, false, s.encoder, s.tap);
    EXPECT_FLOAT_EQ(sender.frameData()[20], 0.5f);
    EXPECT_FLOAT_EQ(sender.frameData()[2 * 239], 0.5f);
    EXPECT_EQ(s.ring.available(), 0u);
}

TEST(FrameSender, MutedFramesAreSilentButStillEncoded)
{
    Sending s(0);
    FrameSender sender(960);
    s.push(960, 0.5f);
    s.tap.arm();
    EXPECT_GT(sender.makeFrame(s.ring, 48000, true, s.encoder, s.tap), 0);
    EXPECT_EQ(sender.frameData()[100], 0.0f);
    EXPECT_EQ(s.tap.written(), 1000u);
    EXPECT_EQ(s.tap.copyWritten()[10], 0.0f);
}

// Host blocks and sender frames on one sample clock. The host writes a ramp (1, 2, 3...) so
// what the sender read, skipped or padded with silence can be told apart afterwards.
struct StandingInputCase
{
    const char* name;
    int block;
    int frame;
    int preloadFrames;
    int lateBlock;      // index of a block that comes late, or -1
    int lateBySamples;
    int senderLagTicks; // the sender wakes this many ticks late once, then catches up
    bool expectTrim;
};

struct StandingInputOutcome
{
    std::size_t trimmedFloats = 0;
    int silentFramesAfterStart = 0;
    std::size_t leastFillLastHalfSecond = 0;
    bool rampContinuous = true;
};

StandingInputOutcome runStandingInput(const StandingInputCase& c)
{
    Sending s(2);
    FrameSender sender(c.frame);
    const std::int64_t end = 4 * 48000;
    float nextValue = 1.0f;
    auto push = [&](int frames) {
        std::vector<float> block(static_cast<size_t>(2 * frames));
        for (int i = 0; i < frames; ++i)
            block[static_cast<size_t>(2 * i)] = block[static_cast<size_t>(2 * i + 1)] = nextValue++;
        s.ring.write(block.data(), block.size());
    };
    push(c.preloadFrames * c.frame);

    StandingInputOutcome out;
    out.leastFillLastHalfSecond = SIZE_MAX;
    float lastRead = 0.0f;
    std::size_t trimmedAtLastRead = 0;
    int nextBlock = 0;
    // The sender's first read finds one block waiting.
    std::int64_t nextTick = c.block;
    const std::int64_t lagStart = 48000, lagTicks = c.senderLagTicks;
    bool lagDone = lagTicks == 0;
    for (std::int64_t t = 0; t < end; ++t)
    {
        const std::int64_t blockAt = std::int64_t{nextBlock} * c.block + (nextBlock == c.lateBlock ? c.lateBySamples : 0);
        if (t >= blockAt)
        {
            push(c.block);
            ++nextBlock;
        }
        // A sender that wakes late reads every frame it owes at once, as the real one does.
        if (!lagDone && nextTick >= lagStart && t < nextTick + lagTicks * c.frame)
            continue;
        while (nextTick <= t)
        {
            if (nextTick >= lagStart)
                lagDone = true;
            const std::size_t trimmedBefore = sender.trimmedFloats();
            sender.makeFrame(s.ring, 48000, false, s.encoder, s.tap);
            const float first = sender.frameData()[0];
            if (first == 0.0f)
            {
                if (lastRead > 0.0f)
                    ++out.silentFramesAfterStart;
            }
            else
            {
                // Skipped input shows as one jump of exactly what was trimmed, a sample or two
                // into the next frame (the resampler still held those) and spread over the
                // interpolator's few points; otherwise a ramp stays a ramp (to a few ulps).
                const float jump = static_cast<float>((trimmedBefore - trimmedAtLastRead) / 2);
                float previous = lastRead;
                float excess = 0.0f;
                int firstOff = -1, lastOff = -1;
                for (int i = 0; i < c.frame && lastRead > 0.0f; ++i)
                {
                    const float v = sender.frameData()[2 * i];
                    const float step = v - previous;
                    previous = v;
                    if (std::abs(step - 1.0f) <= 0.01f + 1e-6f * v)
                        continue;
                    excess += step - 1.0f;
                    firstOff = firstOff < 0 ? i : firstOff;
                    lastOff = i;
                }
                if (firstOff >= 0 && (jump == 0.0f || lastOff - firstOff > 6 || std::abs(excess - jump) > 0.1f))
                    out.rampContinuous = false;
                trimmedAtLastRead = trimmedBefore;
                lastRead = sender.frameData()[2 * (c.frame - 1)];
            }
            if (nextTick > end - 24000)
                out.leastFillLastHalfSecond = std::min(out.leastFillLastHalfSecond, s.ring.available());
            nextTick += c.frame;
        }
    }
    out.trimmedFloats = sender.trimmedFloats();
    return out;
}

TEST(FrameSender, InputLeftStandingByALateBlockOrALostScheduleIsTrimmedOnlyThen)
{
    const StandingInputCase cases[] = {
        {"steady 256-sample blocks, 5 ms frames", 256, 240, 0, -1, 0, 0, false},
        {"steady 128-sample blocks, 20 ms frames", 128, 960, 0, -1, 0, 0, false},
        {"one block 7 ms late, 5 ms frames", 256, 240, 0, 200, 336, 0, true},
        {"one block 25 ms late, 20 ms frames", 512, 960, 0, 40, 1200, 0, true},
        {"a sender that wakes 3 ticks late and catches up", 256, 240, 0, -1, 0, 3, false},
        {"three frames waiting before the first read", 256, 240, 3, -1, 0, 0, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto out = runStandingInput(c);
        EXPECT_EQ(out.trimmedFloats > 0, c.expectTrim);
        EXPECT_TRUE(out.rampContinuous);
        // What stands in the ring after a read is less than a frame again.
        EXPECT_LT(out.leastFillLastHalfSecond, static_cast<std::size_t>(2 * c.frame));
        if (c.lateBlock < 0)
            EXPECT_EQ(out.silentFramesAfterStart, 0);
    }
}

// The audio device runs 500 ppm apart from the clock the sender sleeps on, either way, for
// three minutes: unsteered, 90 ms pile up (trimmed away in jumps) or run out (silent frames).
// Steered, the sender sends no silence and trims nothing.
TEST(FrameSender, DeviceClockDriftIsFollowedWithoutSilenceOrTrims)
{
    struct Case
    {
        int mode;
        double rate;
        double devicePpm;
    };
    for (const Case c : {Case{0, 48000.0, 500.0}, Case{0, 48000.0, -500.0}, Case{2, 48000.0, 500.0},
                         Case{2, 48000.0, -500.0}, Case{1, 44100.0, -500.0}})
    {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " at " << c.rate << ", " << c.devicePpm << " ppm");
        Sending s(c.mode);
        const int frame = latencyPresetFor(c.mode).frameSamples;
        FrameSender sender(frame);
        const int block = 256;
        const double blockSeconds = block / (c.rate * (1.0 + c.devicePpm * 1e-6));
        const double frameSeconds = frame / 48000.0;
        long long blocks = 0, frames = 0;
        // What the first seconds do (the sender starting before the host's first blocks) is
        // not the drift's.
        const double settled = 3.0;
        int silentFrames = 0;
        std::size_t trimmedWhenSettled = 0;
        double correctionSum = 0.0;
        long long correctionCount = 0;
        while (frames * frameSeconds < 180.0)
        {
            if (static_cast<double>(blocks) * blockSeconds <= static_cast<double>(frames) * frameSeconds)
            {
                s.push(block, 0.5f);
                ++blocks;
                continue;
            }
            sender.makeFrame(s.ring, c.rate, false, s.encoder, s.tap);
            ++frames;
            const double t = static_cast<double>(frames) * frameSeconds;
            if (t < settled)
            {
                trimmedWhenSettled = sender.trimmedFloats();
                continue;
            }
            silentFrames += sender.frameData()[2 * (frame - 1)] == 0.0f ? 1 : 0;
            if (t > 60.0)
            {
                correctionSum += sender.speedCorrection();
                ++correctionCount;
            }
        }
        EXPECT_EQ(silentFrames, 0);
        EXPECT_EQ(sender.trimmedFloats(), trimmedWhenSettled);
        // The steering makes up for the drift on average (it wanders by a few hundred ppm as
        // the blocks and frames slide past each other).
        EXPECT_NEAR(correctionSum / static_cast<double>(correctionCount), c.devicePpm * 1e-6, 100e-6);
        EXPECT_LT(s.ring.available(), static_cast<std::size_t>(2 * (frame + block)));
    }
}

}  // namespace
}  // namespace lumbrane
