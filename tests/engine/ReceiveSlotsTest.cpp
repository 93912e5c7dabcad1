#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/ReceiveSlot.h"
#include "engine/StreamEngine.h"
#include "net/PlayoutGauge.h"

namespace lumbrane {
namespace {

// Arrivals on a clock the test moves, so jitter is what the test says it is.
double simulatedNow = 0.0;
double simulatedClock()
{
    return simulatedNow;
}

class ReceiveSlots : public ::testing::Test
{
protected:
    void SetUp() override
    {
        simulatedNow = 1000.0;
        engine.setArrivalClock(&simulatedClock);
    }

    void prepare(double rate, int block)
    {
        engine.prepare(rate, block);
        engine.setListenEnabled(true);
    }

    // One call's worth of a constant stereo signal.
    void feed(const std::string& id, int frames, float value = 0.25f, double gapMs = -1.0)
    {
        std::vector<float> samples(static_cast<size_t>(2 * frames), value);
        if (gapMs >= 0.0)
            simulatedNow += gapMs;
        engine.receiveAudio(id, samples.data(), frames);
    }

    // The output of one block; the input is silence, so anything here was mixed in.
    std::vector<std::vector<float>> mix(int frames, int channels = 2)
    {
        std::vector<std::vector<float>> out(static_cast<size_t>(channels), std::vector<float>(static_cast<size_t>(frames)));
        std::vector<float*> pointers;
        for (auto& c : out)
            pointers.push_back(c.data());
        engine.mixStreamsInto(pointers.data(), channels, frames);
        return out;
    }

    static int nonZero(const std::vector<float>& channel)
    {
        int n = 0;
        for (float v : channel)
            n += v != 0.0f ? 1 : 0;
        return n;
    }

    // Calls of frameMs each, exactly on time, until the slot plays (a short mix hears it; a
    // resampled stream begins with the interpolator's ramp up from silence).
    int callsUntilPlaying(const std::string& id, int frameMs, int limit = 200)
    {
        for (int call = 1; call <= limit; ++call)
        {
            feed(id, frameMs * 48, 0.25f, frameMs);
            if (nonZero(mix(8)[0]) > 0)
                return call;
        }
        return -1;
    }

    StreamEngine engine;
};

TEST_F(ReceiveSlots, StartFillByModeAt48k)
{
    struct Case
    {
        const char* mode;
        int frameMs;
        int callsToPlay;
    };
    // compatible: 80 ms before playing. The adaptive modes first measure 16 gaps between calls,
    // whatever their 25 or 15 ms target.
    const Case cases[] = {{"compatible", 20, 4}, {"low-latency", 10, 17}, {"ultra-low", 5, 17}};
    prepare(48000, 256);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.mode);
        engine.clearStreams();
        engine.onStreamStarted(c.mode, nlohmann::json{{"name", c.mode}, {"mode", c.mode}, {"frameMs", c.frameMs}});
        EXPECT_EQ(callsUntilPlaying(c.mode, c.frameMs), c.callsToPlay);
    }
}

TEST_F(ReceiveSlots, ResampledStreamStartsAfterAsManyCallsAsAtTheHostRate)
{
    // 80 ms is four 20 ms calls at 44.1 kHz too: what the resampler holds back counts.
    prepare(44100, 441);
    engine.onStreamStarted("c", nlohmann::json{{"name", "c"}, {"mode", "compatible"}, {"frameMs", 20}});
    EXPECT_EQ(callsUntilPlaying("c", 20), 4);
    engine.clearStreams();
    engine.onStreamStarted("u", nlohmann::json{{"name", "u"}, {"mode", "ultra-low"}, {"frameMs", 5}});
    EXPECT_EQ(callsUntilPlaying("u", 5), 17);
}

// An adaptive slot measures the path before it plays: what came in meanwhile is dropped down to
// its target, and the first fill already holds the jitter seen.
TEST_F(ReceiveSlots, AdaptiveSlotStartsFromItsMeasuredTarget)
{
    struct Case
    {
        const char* name;
        double jitterMs;  // gaps alternate this much longer and shorter than a frame
    };
    const Case cases[] = {{"steady", 0.0}, {"jittered", 2.0}};
    prepare(48000, 240);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        engine.clearStreams();
        engine.addStream("ll", "low", 1, 10);
        feed("ll", 480, 0.25f, 10.0);
        for (int call = 1; call < ReceiveSlot::gapsBeforeStart; ++call)
        {
            feed("ll", 480, 0.25f, 10.0 + (call % 2 != 0 ? c.jitterMs : -c.jitterMs));
            EXPECT_EQ(nonZero(mix(8)[0]), 0) << "still measuring after call " << call;
        }
        EXPECT_NEAR(engine.getReceiveStats().jitterMs, c.jitterMs, 1e-3)
            << "the mean of the first gaps, not a running mean grown from nothing";
        feed("ll", 480, 0.25f, 10.0);
        EXPECT_EQ(nonZero(mix(240)[0]), 240) << "plays once measured";
        const double target = engine.getReceiveStats().targetMs;
        EXPECT_NEAR(target, 25.0 + 2.5 * engine.getReceiveStats().jitterMs, 1e-3);
        // 170 ms came in; what is left after the first 5 ms read is the target less that read
        // (the next call reports it).
        feed("ll", 480, 0.25f, 5.0);
        EXPECT_NEAR(engine.getReceiveStats().bufferedMs, target - 5.0, 0.5) << "target " << target;
    }
}

// Frames the link hands over after giving up on a packet (its concealment, and the packets held
// behind it, all at once) are the link's waiting, not the path's jitter: before the start they
// do not count toward the measure.
TEST_F(ReceiveSlots, FramesReleasedByAGiveUpAreNotMeasuredAsJitter)
{
    prepare(48000, 240);
    engine.addStream("ll", "low", 1, 10);
    PlayoutGauge::clearOffer();
    feed("ll", 480, 0.25f, 10.0);
    ASSERT_NE(PlayoutGauge::offered(), nullptr);
    const std::shared_ptr<PlayoutGauge> gauge = *PlayoutGauge::offered();
    for (int call = 0; call < 4; ++call)
        feed("ll", 480, 0.25f, 10.0);
    // A stall of 80 ms on a lost packet, then it and three held behind come at once.
    for (int i = 0; i < 4; ++i)
    {
        gauge->noteReleased();
        feed("ll", 480, 0.25f, i == 0 ? 50.0 : 0.0);
    }
    for (int call = 0; call < 4; ++call)
        feed("ll", 480, 0.25f, 10.0);
    EXPECT_NEAR(engine.getReceiveStats().jitterMs, 0.0, 1e-9) << "the stall and the burst left out";
    EXPECT_EQ(nonZero(mix(8)[0]), 0) << "eight gaps measured";
    EXPECT_NEAR(gauge->fillWaitMs(), 80.0, 1e-9) << "a gap may hold a slot that measures for 8 frames";
    EXPECT_GT(callsUntilPlaying("ll", 10), 0);
    EXPECT_NEAR(gauge->fillWaitMs(), gauge->targetMs(), 1e-9) << "once measured, no longer than its target";

    // A path that keeps losing does not hold the start for long: it comes after twice as many gaps.
    engine.clearStreams();
    engine.addStream("ll", "low", 1, 10);
    PlayoutGauge::clearOffer();
    feed("ll", 480, 0.25f, 10.0);
    ASSERT_NE(PlayoutGauge::offered(), nullptr);
    const std::shared_ptr<PlayoutGauge> lossy = *PlayoutGauge::offered();
    for (int call = 1; call <= 2 * ReceiveSlot::gapsBeforeStart; ++call)
    {
        lossy->noteReleased();
        feed("ll", 480, 0.25f, 10.0);
        EXPECT_EQ(nonZero(mix(8)[0]) > 0, call == 2 * ReceiveSlot::gapsBeforeStart) << "after call " << call;
    }
}

TEST_F(ReceiveSlots, AdaptiveStreamWithHighUserTargetStillPlays)
{
    // The fill bound must follow the target, or a target above it is never reached.
    prepare(48000, 256);
    for (const int targetMs : {60, 100, 150, 200})
    {
        SCOPED_TRACE(targetMs);
        engine.clearStreams();
        engine.setJitterTargetMs(targetMs);
        engine.addStream("ll", "low", 1, 10);
        const int calls = callsUntilPlaying("ll", 10, 100);
        EXPECT_EQ(calls, (targetMs + 9) / 10);
        engine.clearStreams();
        engine.addStream("ul", "ultra", 2, 5);
        EXPECT_EQ(callsUntilPlaying("ul", 5, 100), (targetMs + 4) / 5);
    }
}

TEST_F(ReceiveSlots, HighMeasuredJitterStillPlays)
{
    // Gaps of 0 and 2 frames drive the measured jitter up to the frame length; the target
    // then sits well above what the base bound held.
    prepare(48000, 256);
    engine.addStream("ul", "ultra", 2, 5);
    bool played = false;
    for (int call = 0; call < 400 && !played; ++call)
    {
        feed("ul", 240, 0.25f, call % 2 == 0 ? 0.0 : 10.0);
        played = nonZero(mix(1)[0]) > 0;
    }
    EXPECT_TRUE(played);
}

TEST_F(ReceiveSlots, UnderrunRaisesTargetByOneFrameThenDecays)
{
    prepare(48000, 240);
    engine.addStream("ll", "low", 1, 10);
    ASSERT_GT(callsUntilPlaying("ll", 10), 0);
    EXPECT_FLOAT_EQ(engine.getReceiveStats().targetMs, 25.0f);
    // Drain it dry: several short reads still count as one raise.
    for (int i = 0; i < 10; ++i)
        mix(240);
    feed("ll", 480, 0.25f, 10.0);
    EXPECT_FLOAT_EQ(engine.getReceiveStats().targetMs, 35.0f);
    feed("ll", 480, 0.25f, 10.0);
    EXPECT_NEAR(engine.getReceiveStats().targetMs, 35.0f - 0.01f, 1e-4);
}

// The slot that takes a call names its gauge on the calling thread, and the gauge follows the
// ring as the mixer reads it: what the incoming link decides its wait by.
TEST_F(ReceiveSlots, SlotNamesAGaugeThatFollowsItsRing)
{
    prepare(48000, 240);
    engine.addStream("ll", "low", 1, 10);
    PlayoutGauge::clearOffer();
    feed("ll", 480, 0.25f, 10.0);
    const auto* offered = PlayoutGauge::offered();
    ASSERT_NE(offered, nullptr);
    const std::shared_ptr<PlayoutGauge> gauge = *offered;
    EXPECT_FALSE(gauge->playing()) << "filling up to its start";
    EXPECT_NEAR(gauge->targetMs(), 25.0, 1e-9);
    ASSERT_GT(callsUntilPlaying("ll", 10), 0);
    EXPECT_TRUE(gauge->playing());
    EXPECT_NEAR(gauge->burstMs(), 5.0, 1e-9) << "the prepared block, until the host has shown its own";
    const double held = gauge->heldMs();
    EXPECT_GE(held, 25.0 - 8 / 48.0);
    mix(240);
    EXPECT_NEAR(gauge->heldMs(), held - 5.0, 1e-9) << "a 5 ms block read";
    EXPECT_NEAR(gauge->burstMs(), 5.0 + 8 / 48.0, 1e-9) << "a call right after the last one reads with it";
    feed("ll", 480, 0.25f, 10.0);
    EXPECT_NEAR(gauge->heldMs(), held + 5.0, 0.1) << "a 10 ms call written";
    for (int i = 0; i < 20; ++i)
        mix(240);
    EXPECT_FALSE(gauge->playing()) << "ran dry";

    PlayoutGauge::clearOffer();
    feed("nobody", 480, 0.25f, 10.0);
    EXPECT_EQ(PlayoutGauge::offered(), nullptr) << "a call no slot takes names no gauge";
    engine.removeStream("ll");
    feed("ll", 480, 0.25f, 10.0);
    EXPECT_EQ(PlayoutGauge::offered(), nullptr) << "nor does one for a removed stream";
}

// A packet that came after its frame was concealed is the link's word that the path jitters
// more than the target holds: the target grows by a frame, as after running dry.
TEST_F(ReceiveSlots, LatePacketAfterConcealmentRaisesTheTarget)
{
    prepare(48000, 240);
    engine.addStream("ll", "low", 1, 10);
    ASSERT_GT(callsUntilPlaying("ll", 10), 0);
    PlayoutGauge::clearOffer();
    feed("ll", 480, 0.25f, 10.0);
    ASSERT_NE(PlayoutGauge::offered(), nullptr);
    const std::shared_ptr<PlayoutGauge> gauge = *PlayoutGauge::offered();
    const float before = engine.getReceiveStats().targetMs;
    gauge->noteMissedLate();
    feed("ll", 480, 0.25f, 10.0);
    EXPECT_NEAR(engine.getReceiveStats().targetMs, before + 10.0f, 0.05f);
    feed("ll", 480, 0.25f, 10.0);
    EXPECT_LT(engine.getReceiveStats().targetMs, before + 10.0f) << "then it decays as after an underrun";

    // A stream started anew in the slot does not inherit the count.
    gauge->noteMissedLate();
    engine.addStream("ll", "low", 1, 10);
    ASSERT_GT(callsUntilPlaying("ll", 10), 0);
    EXPECT_FLOAT_EQ(engine.getReceiveStats().targetMs, 25.0f);
}

TEST_F(ReceiveSlots, MixerAppliesGainAndFoldsToMono)
{
    prepare(48000, 512);
    engine.setListenVolume(0.5f);
    engine.addStream("a", "A", 0, 20);
    std::vector<float> samples;
    for (int i = 0; i < 960 * 5; ++i)
    {
        samples.push_back(0.4f);
        samples.push_back(0.2f);
    }
    engine.receiveAudio("a", samples.data(), 960 * 5);
    auto stereo = mix(256);
    EXPECT_FLOAT_EQ(stereo[0][10], 0.2f);
    EXPECT_FLOAT_EQ(stereo[1][10], 0.1f);
    auto mono = mix(256, 1);
    EXPECT_FLOAT_EQ(mono[0][10], 0.15f);

    engine.setListenEnabled(false);
    EXPECT_EQ(engine.getActiveStreamCount(), 0);
    EXPECT_EQ(nonZero(mix(256)[0]), 0);
}

TEST_F(ReceiveSlots, BlockLongerThanPreparedIsMixedWhole)
{
    prepare(48000, 128);
    engine.addStream("a", "A", 0, 20);
    feed("a", 960 * 6);
    auto out = mix(1000);
    // All but the resampler's first few samples, which ramp up from its silent history.
    EXPECT_GE(nonZero(out[0]), 996);
    EXPECT_NE(out[0][999], 0.0f);
}

TEST_F(ReceiveSlots, EightSlotsThenTheFreedOneIsReused)
{
    prepare(48000, 256);
    for (int i = 0; i < 9; ++i)
        engine.addStream("s" + std::to_string(i), "n" + std::to_string(i), 0, 20);
    EXPECT_EQ(engine.getActiveStreamCount(), 8);
    EXPECT_FALSE(engine.getIncomingStreamNames().contains("n8"));
    engine.removeStream("s3");
    EXPECT_EQ(engine.getActiveStreamCount(), 7);
    engine.addStream("s9", "n9", 0, 20);
    EXPECT_EQ(engine.getActiveStreamCount(), 8);
    EXPECT_EQ(engine.getIncomingStreamNames(), "n0, n1, n2, n9, n4, n5, n6, n7");
}

TEST_F(ReceiveSlots, RepeatedStartReusesItsSlotAndEarlyEndTakesNone)
{
    prepare(48000, 256);
    engine.addStream("a", "first", 0, 20);
    engine.addStream("a", "again", 1, 10);
    EXPECT_EQ(engine.getActiveStreamCount(), 1);
    EXPECT_EQ(engine.getIncomingStreamNames(), "again");

    engine.removeStream("late");
    engine.addStream("late", "ghost", 0, 20);
    EXPECT_EQ(engine.getActiveStreamCount(), 1);
    engine.removeStream("nobody");
    engine.removeStream("a");
    EXPECT_EQ(engine.getActiveStreamCount(), 0);
}

TEST_F(ReceiveSlots, NamesSkipUnnamedStreams)
{
    prepare(48000, 256);
    engine.addStream("1", "A", 0, 20);
    engine.addStream("2", "", 0, 20);
    engine.addStream("3", "B", 0, 20);
    EXPECT_EQ(engine.getIncomingStreamNames(), "A, B");
}

TEST_F(ReceiveSlots, StreamInformationIsReadLeniently)
{
    struct Case
    {
        nlohmann::json info;
        const char* name;
        bool adaptive;
    };
    const Case cases[] = {
        {nlohmann::json{{"name", 7}, {"mode", "ULTRA-LOW"}}, "Remote stream", false},
        {nlohmann::json::array({1, 2}), "Remote stream", false},
        {nlohmann::json{{"name", "Bass"}, {"mode", "ultra-low"}, {"frameMs", 5.9}}, "Bass", true},
        {nlohmann::json{{"name", "Keys"}, {"mode", "low-latency"}, {"frameMs", "10"}}, "Keys", true},
        {nlohmann::json{{"name", "Big"}, {"mode", "low-latency"}, {"frameMs", 1e300}}, "Big", true},
        {nlohmann::json{{"name", "Huge"}, {"mode", "ultra-low"}, {"frameMs", 100000}}, "Huge", true},
        {nlohmann::json{{"name", "Neg"}, {"mode", "ultra-low"}, {"frameMs", -4}}, "Neg", true},
        {nlohmann::json{{"name", "Bool"}, {"mode", "ultra-low"}, {"frameMs", true}}, "Bool", true},
    };
    prepare(48000, 256);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.info.dump());
        engine.clearStreams();
        engine.onStreamStarted("x", c.info);
        EXPECT_EQ(engine.getIncomingStreamNames(), c.name);
        const float before = engine.getReceiveStats().targetMs;
        engine.setJitterTargetMs(0);
        feed("x", 240, 0.1f, 5.0);
        feed("x", 240, 0.1f, 5.0);
        const auto stats = engine.getReceiveStats();
        if (c.adaptive)
        {
            // Whatever frameMs said, the target lies within its bounds.
            EXPECT_GE(stats.targetMs, 1.0f);
            EXPECT_LE(stats.targetMs, 200.0f);
        }
        else
        {
            EXPECT_EQ(stats.targetMs, before);
        }
    }
}

TEST_F(ReceiveSlots, HostRateOf44100NeitherDriftsNorUnderruns)
{
    // 5 ms at 48 kHz is 220.5 frames at 44.1 kHz: a slot that rounds to 220 runs dry.
    prepare(44100, 441);
    engine.addStream("u", "ultra", 2, 5);
    int silentBlocks = 0;
    bool started = false;
    const int blocks = 6000;  // one simulated minute
    for (int b = 0; b < blocks; ++b)
    {
        feed("u", 240, 0.25f, 5.0);
        feed("u", 240, 0.25f, 5.0);
        const auto out = mix(441);
        const int heard = nonZero(out[0]);
        if (heard == 441)
            started = true;
        else if (started)
            ++silentBlocks;
    }
    EXPECT_TRUE(started);
    EXPECT_EQ(silentBlocks, 0);
    // And the buffer does not creep up either.
    EXPECT_LT(engine.getReceiveStats().bufferedMs, 40.0f);
}

// The host stalls while a stream keeps coming, so its slot's ring fills; the stream ends and
// a new one takes the slot, still during the stall. Once the host calls again the new stream
// is heard, and so is the one after it.
TEST_F(ReceiveSlots, StreamInASlotFreedAfterAStallIsHeard)
{
    prepare(48000, 480);
    engine.addStream("old", "Old", 0, 20);
    for (int call = 0; call < 50; ++call)
    {
        feed("old", 960, 0.25f, 20.0);
        mix(480);
        mix(480);
    }
    // Three seconds with no mixing: the ring holds all it can.
    for (int call = 0; call < 150; ++call)
        feed("old", 960, 0.25f, 20.0);
    engine.removeStream("old");
    for (const auto& [id, value] : {std::pair{"new", 0.5f}, std::pair{"newer", 0.125f}})
    {
        SCOPED_TRACE(id);
        engine.addStream(id, id, 0, 20);
        feed(id, 960, value, 20.0);
        int steady = 0;
        for (int call = 0; call < 100 && steady < 10; ++call)
        {
            feed(id, 960, value, 20.0);
            const auto a = mix(480);
            const auto b = mix(480);
            steady = nonZero(a[0]) == 480 && nonZero(b[0]) == 480 && std::abs(b[0][479] - value) < 1e-4f ? steady + 1 : 0;
        }
        EXPECT_EQ(steady, 10) << "the stream in the reused slot is not heard";
        engine.removeStream(id);
    }
}

TEST_F(ReceiveSlots, NothingWithoutPrepareOrListening)
{
    engine.setListenEnabled(true);
    engine.addStream("a", "A", 0, 20);
    feed("a", 960 * 5);
    EXPECT_EQ(nonZero(mix(256)[0]), 0);
    engine.prepare(48000, 256);
    engine.setListenEnabled(false);
    engine.addStream("b", "B", 0, 20);
    feed("b", 960 * 5);
    EXPECT_EQ(nonZero(mix(256)[0]), 0);
}

}  // namespace
}  // namespace lumbrane
