#include <gtest/gtest.h>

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
    s.push(140, 0.5f);
    sender.makeFrame(s.ring, 48000, false, s.encoder, s.tap);
    EXPECT_EQ(sender.frameData()[0], 0.5f);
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

}  // namespace
}  // namespace lumbrane
