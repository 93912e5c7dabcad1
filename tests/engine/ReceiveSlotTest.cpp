#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "engine/LatencyPreset.h"
#include "engine/ReceiveSlot.h"

namespace lumbrane {
namespace {

// One slot between a sender and a host on simulated time: the sender's frames of a 440 Hz
// tone come every frame length on its own clock, the host mixes a block every block period
// on its clock, and the two clocks may run apart.
class SlotRun
{
public:
    SlotRun(int mode, double rate, int block, double senderPpm, double hostPpm = 0.0)
        : rate_(rate),
          block_(block),
          frame_(latencyPresetFor(mode).frameSamples),
          senderScale_(1.0 + senderPpm * 1e-6),
          hostScale_(1.0 + hostPpm * 1e-6),
          scratch_(2 * static_cast<std::size_t>(block)),
          fade_(2 * static_cast<std::size_t>(std::lround(ReceiveSlot::crossfadeMs / 1000.0 * rate))),
          frameSamples_(2 * static_cast<std::size_t>(frame_)),
          left_(static_cast<std::size_t>(block)),
          right_(static_cast<std::size_t>(block))
    {
        slot.claim("peer", "Peer", mode, frame_ * 1000 / 48000, rate);
        slot.active.store(true);
    }

    // Runs until `until` seconds of true time; the host makes no calls while stalled.
    void runTo(double until, bool hostStalled = false)
    {
        for (;;)
        {
            const double tFrame = static_cast<double>(frames_) * frame_ / 48000.0 / senderScale_;
            const double tBlock = static_cast<double>(blocks_) * block_ / rate_ / hostScale_;
            const double now = hostStalled ? tFrame : std::min(tFrame, tBlock);
            if (now > until)
                break;
            if (now == tFrame)
            {
                for (int i = 0; i < frame_; ++i)
                {
                    const auto v = static_cast<float>(
                        0.5 * std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(sent_++) / 48000.0));
                    frameSamples_[2 * static_cast<std::size_t>(i)] = v;
                    frameSamples_[2 * static_cast<std::size_t>(i) + 1] = v;
                }
                slot.receive(frameSamples_.data(), frame_, rate_, now * 1000.0, 0);
                ++frames_;
            }
            else
            {
                mixBlock(now * 1000.0);
                ++blocks_;
            }
        }
        if (hostStalled)
        {
            // The host comes back where its own clock says, without catching up.
            blocks_ = static_cast<long long>(std::ceil(until * rate_ * hostScale_ / block_));
        }
    }

    double fillMs() const { return static_cast<double>(slot.ring.available()) / 2.0 / rate_ * 1000.0; }
    double targetMs() const { return static_cast<double>(slot.targetFill.load()) / 2.0 / rate_ * 1000.0; }
    double frameMs() const { return frame_ / 48.0; }

    // The largest step between neighbouring output samples since the last call: a tone of
    // 0.5 at 440 Hz steps at most 0.029; a splice of two phases steps far more.
    float takeLargestStep()
    {
        const float s = largestStep_;
        largestStep_ = 0.0f;
        return s;
    }
    double largestFillMs() const { return largestFillMs_; }
    void resetLargestFill() { largestFillMs_ = 0.0; }

    ReceiveSlot slot;

private:
    void mixBlock(double nowMs)
    {
        host_.noteCall(block_, nowMs, rate_);
        std::fill(left_.begin(), left_.end(), 0.0f);
        std::fill(right_.begin(), right_.end(), 0.0f);
        float* out[2] = {left_.data(), right_.data()};
        const bool wasPlaying = slot.playing.load();
        slot.mixInto(out, 2, block_, 1.0f, scratch_.data(), fade_.data(), static_cast<int>(fade_.size() / 2),
                     host_.reads());
        largestFillMs_ = std::max(largestFillMs_, fillMs());
        if (!wasPlaying)
            return;
        for (int i = 0; i < block_; ++i)
        {
            const float v = left_[static_cast<std::size_t>(i)];
            if (havePrevious_)
                largestStep_ = std::max(largestStep_, std::abs(v - previous_));
            previous_ = v;
            havePrevious_ = true;
        }
    }

    const double rate_;
    const int block_;
    const int frame_;
    const double senderScale_;
    const double hostScale_;
    std::vector<float> scratch_;
    std::vector<float> fade_;
    std::vector<float> frameSamples_;
    HostBlocks host_;
    std::vector<float> left_;
    std::vector<float> right_;
    long long frames_ = 0;
    long long blocks_ = 0;
    long long sent_ = 0;
    float previous_ = 0.0f;
    bool havePrevious_ = false;
    float largestStep_ = 0.0f;
    double largestFillMs_ = 0.0;
};

constexpr float largestToneStep = 0.04f;

struct DriftCase
{
    int mode;
    double rate;
    double senderPpm;
    double hostPpm;
};

// Five minutes of a sender whose clock runs 500 ppm apart from the host's (either end, either
// way, 48 and 44.1 kHz): unsteered, that is 150 ms gained or lost. The slot holds its fill at
// its target, never runs dry, never drops, and the tone stays whole.
TEST(ReceiveSlot, FillHoldsItsTargetWhateverTheClocksDrift)
{
    const DriftCase cases[] = {
        {0, 48000.0, 500.0, 0.0},  {0, 48000.0, -500.0, 0.0}, {0, 44100.0, 0.0, 500.0}, {0, 48000.0, 0.0, -500.0},
        {1, 48000.0, 500.0, 0.0},  {1, 44100.0, -500.0, 0.0}, {2, 48000.0, 0.0, 500.0}, {2, 48000.0, -500.0, 0.0},
        {2, 44100.0, 100.0, 0.0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " at " << c.rate << ", sender " << c.senderPpm
                                        << " ppm, host " << c.hostPpm << " ppm");
        SlotRun run(c.mode, c.rate, 256, c.senderPpm, c.hostPpm);
        run.runTo(2.0);
        run.takeLargestStep();
        const int trimsBefore = run.slot.trims.load();
        run.runTo(200.0);
        double correctionSum = 0.0;
        for (int second = 201; second <= 300; ++second)
        {
            run.runTo(second);
            correctionSum += run.slot.correction;
        }
        EXPECT_EQ(run.slot.underruns.load(), 0);
        EXPECT_EQ(run.slot.trims.load(), trimsBefore);
        EXPECT_NEAR(run.fillMs(), run.targetMs(), run.frameMs() + 256 / c.rate * 1000.0);
        EXPECT_LT(run.takeLargestStep(), largestToneStep);
        // On average the steering makes up for the drift, no more (it wanders a little as the
        // host's blocks slide past the arrivals).
        EXPECT_NEAR(correctionSum / 100.0, (c.senderPpm - c.hostPpm) * 1e-6, 50e-6);
    }
}

// The host stops calling for two seconds while the stream keeps coming (a device restart, a
// paused host). When it calls again the slot drops what piled up, with a crossfade and no
// splice, and is back at its target at once; it never plays more than twice its target plus
// a frame late.
TEST(ReceiveSlot, StallIsDroppedBehindACrossfadeAndTheTargetComesBack)
{
    for (const int mode : {0, 1, 2})
    {
        SCOPED_TRACE(latencyModeName(mode));
        SlotRun run(mode, 48000.0, 256, 0.0);
        run.runTo(5.0);
        run.takeLargestStep();
        run.runTo(7.0, true);
        EXPECT_GT(run.fillMs(), 1500.0);
        run.resetLargestFill();
        run.runTo(7.2);
        EXPECT_LE(run.largestFillMs(), 2 * run.targetMs() + run.frameMs());
        run.runTo(8.0);
        EXPECT_NEAR(run.fillMs(), run.targetMs(), run.frameMs() + 256 / 48.0);
        EXPECT_EQ(run.slot.underruns.load(), 0);
        EXPECT_LT(run.takeLargestStep(), largestToneStep);
    }
}

// A stall shorter than the bound still leaves more than the steering would take back in good
// time: the slot asks its mixer to drop it.
TEST(ReceiveSlot, ShortStallIsTakenBackWithinASecond)
{
    SlotRun run(0, 48000.0, 256, 0.0);
    run.runTo(5.0);
    run.takeLargestStep();
    run.runTo(5.07, true);
    EXPECT_GT(run.fillMs(), run.targetMs() + 50.0);
    run.runTo(6.0);
    EXPECT_NEAR(run.fillMs(), run.targetMs(), run.frameMs() + 256 / 48.0);
    EXPECT_LT(run.takeLargestStep(), largestToneStep);
    EXPECT_EQ(run.slot.underruns.load(), 0);
}

}  // namespace
}  // namespace lumbrane
