#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

#include "ui/FakeAudioOutput.h"
#include "ui/NotificationChime.h"

namespace juce {
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
}

using namespace lumbrane::ui;
using uitest::Played;
using uitest::fakeDevices;

namespace {

using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Runs the message loop (the chime thread takes the message lock to close its device) until
// done holds or the time is up.
template <typename Done>
bool pumpUntil(Done done, int timeoutMs)
{
    const auto start = Clock::now();
    while (!done())
    {
        if (msSince(start) > timeoutMs)
            return false;
        juce::dispatchNextMessageOnSystemQueue(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Plays a chime on a thread of its own, as the player does, and reports how long it took.
class TimedChime : public juce::Thread
{
public:
    TimedChime(ChimeDeviceFactory f) : juce::Thread("timed chime"), factory(std::move(f)) {}
    ~TimedChime() override { stopThread(-1); }
    void run() override
    {
        const auto start = Clock::now();
        playChime(makeChimeBuffer(), this, factory);
        tookMs = msSince(start);
        finished = true;
    }
    ChimeDeviceFactory factory;
    std::atomic<long long> tookMs{-1};
    std::atomic<bool> finished{false};
};

}  // namespace

TEST(ChimeBuffer, ThreeTonesStartAtZeroAndSilenceFollowsTheLast)
{
    const auto buffer = makeChimeBuffer();
    ASSERT_EQ(buffer->getNumChannels(), 2);
    ASSERT_EQ(buffer->getNumSamples(), 38400);

    // Each tone begins with a sine at phase 0; tone 1 at 4800 has decayed but still sounds.
    EXPECT_EQ(buffer->getSample(0, 0), 0.0f);
    const double tone1At4800 = std::exp(-5.0 * 4800 / 7200) * 0.1 * std::sin(2 * M_PI * 523.25 * 4800 / 48000);
    EXPECT_NEAR(buffer->getSample(0, 4800), tone1At4800, 1e-7);
    const double tone2At9600 = std::exp(-5.0 * 4800 / 7200) * 0.1 * std::sin(2 * M_PI * 659.25 * 4800 / 48000);
    EXPECT_NEAR(buffer->getSample(0, 9600), tone2At9600, 1e-7);
    EXPECT_NE(buffer->getSample(0, 19199), 0.0f);

    float peak = 0.0f;
    for (int i = 0; i < buffer->getNumSamples(); ++i)
    {
        ASSERT_EQ(buffer->getSample(0, i), buffer->getSample(1, i)) << i;
        peak = std::max(peak, std::abs(buffer->getSample(0, i)));
        if (i >= 19200)
        {
            ASSERT_EQ(buffer->getSample(0, i), 0.0f) << i;
        }
    }
    EXPECT_LE(peak, 0.2f);
    EXPECT_GT(peak, 0.09f);
}

TEST(ChimeBuffer, EachToneIsItsDecayingSine)
{
    struct Tone
    {
        double f, start, length;
    };
    for (const Tone tone : {Tone{523.25, 0.0, 0.15}, Tone{659.25, 0.1, 0.15}, Tone{783.99, 0.2, 0.2}})
    {
        juce::AudioBuffer<float> one(2, 38400);
        one.clear();
        addChimeTone(one, tone.f, tone.start, tone.length);
        const int first = static_cast<int>(tone.start * 48000);
        const int n = static_cast<int>(tone.length * 48000);
        for (int i = 0; i < 38400; ++i)
        {
            double expected = 0.0;
            if (i >= first && i < first + n)
            {
                const double t = i - first;
                expected = std::exp(-5.0 * t / n) * 0.1 * std::sin(2 * M_PI * tone.f * t / 48000);
            }
            ASSERT_EQ(one.getSample(0, i), static_cast<float>(expected)) << tone.f << " at " << i;
        }
    }
}

TEST(ChimeBuffer, ToneRunningPastTheEndIsCut)
{
    juce::AudioBuffer<float> buffer(2, 100);
    buffer.clear();
    addChimeTone(buffer, 440.0, 0.0, 1.0);
    EXPECT_EQ(buffer.getSample(0, 0), 0.0f);
    EXPECT_NE(buffer.getSample(1, 99), 0.0f);
}

TEST(ChimeHold, BufferLengthAtTheDeviceRatePlus200)
{
    EXPECT_EQ(chimeHoldMs(38400, 48000.0), 1000);
    EXPECT_EQ(chimeHoldMs(38400, 44100.0), 1070);
    EXPECT_EQ(chimeHoldMs(38400, 96000.0), 600);
}

TEST(ChimePlayback, PlaysTheBufferSampleForSampleAndHoldsTheDevice)
{
    // Not resampled: a 44.1 kHz device plays the same samples, for longer.
    for (const double rate : {48000.0, 44100.0})
    {
        SCOPED_TRACE(rate);
        Played played;
        TimedChime chime(fakeDevices(true, rate, played));
        chime.startThread();
        ASSERT_TRUE(pumpUntil([&] { return chime.finished.load(); }, 5000));

        EXPECT_GE(chime.tookMs.load(), chimeHoldMs(38400, rate));
        EXPECT_LT(chime.tookMs.load(), chimeHoldMs(38400, rate) + 1500);
        EXPECT_EQ(played.starts.load(), 1);
        EXPECT_EQ(played.stops.load(), 1);
        EXPECT_FALSE(played.running.load());

        // The device may run a few silent blocks before the chime is added; from there on it
        // plays the buffer from sample 0 (which is 0, the next one is not).
        const auto buffer = makeChimeBuffer();
        std::lock_guard lock(played.mutex);
        const auto firstSound = std::find_if(played.left.begin(), played.left.end(), [](float v) { return v != 0.0f; });
        ASSERT_NE(firstSound, played.left.end());
        const auto start = static_cast<size_t>(firstSound - played.left.begin()) - 1;
        EXPECT_EQ(start % 256, 0u) << "the chime starts on a block";
        ASSERT_GE(played.left.size(), start + 38400u);
        for (int i = 0; i < 38400; ++i)
        {
            ASSERT_EQ(played.left[start + static_cast<size_t>(i)], buffer->getSample(0, i)) << i;
            ASSERT_EQ(played.right[start + static_cast<size_t>(i)], buffer->getSample(1, i)) << i;
        }
        for (size_t i = start + 38400; i < played.left.size(); ++i)
            ASSERT_EQ(played.left[i], 0.0f) << "the chime does not loop, at " << i;
    }
}

TEST(ChimePlayback, NoDeviceEndsAtOnce)
{
    Played played;
    TimedChime chime(fakeDevices(false, 48000.0, played));
    chime.startThread();
    ASSERT_TRUE(pumpUntil([&] { return chime.finished.load(); }, 2000));
    EXPECT_LT(chime.tookMs.load(), 300);
    EXPECT_EQ(played.starts.load(), 0);
}

TEST(ChimePlayback, AFactoryGivingNoManagerPlaysNothing)
{
    TimedChime chime([] { return std::unique_ptr<juce::AudioDeviceManager>(); });
    chime.startThread();
    ASSERT_TRUE(pumpUntil([&] { return chime.finished.load(); }, 2000));
}

TEST(ChimePlayer, ChimesEndOnTheirOwnAndStopAllEndsOnePlaying)
{
    Played played;
    auto& player = ChimePlayer::get();
    player.setDeviceFactory(fakeDevices(true, 48000.0, played));

    // Two chimes at once each open the device on their own.
    ASSERT_TRUE(player.play(makeChimeBuffer()));
    ASSERT_TRUE(player.play(makeChimeBuffer()));
    ASSERT_TRUE(pumpUntil([&] { return played.starts.load() == 2; }, 2000));
    ASSERT_TRUE(pumpUntil([&] { return player.getRunningCount() == 0; }, 5000));
    EXPECT_EQ(played.stops.load(), 2);

    // Asked to stop while it plays, a chime closes its device well before its hold is over.
    ASSERT_TRUE(player.play(makeChimeBuffer()));
    ASSERT_TRUE(pumpUntil([&] { return played.starts.load() == 3; }, 2000));
    const auto start = Clock::now();
    player.stopAll();
    EXPECT_LT(msSince(start), 500);
    EXPECT_EQ(player.getRunningCount(), 0);
    EXPECT_EQ(played.stops.load(), 3);
    EXPECT_FALSE(played.running.load());

    player.setDeviceFactory({});
}

TEST(ChimePlayer, NoDeviceLeavesNoThreadBehind)
{
    Played played;
    auto& player = ChimePlayer::get();
    player.setDeviceFactory(fakeDevices(false, 48000.0, played));
    const auto start = Clock::now();
    ASSERT_TRUE(player.play(makeChimeBuffer()));
    ASSERT_TRUE(pumpUntil([&] { return player.getRunningCount() == 0; }, 2000));
    EXPECT_LT(msSince(start), 500);
    EXPECT_EQ(played.starts.load(), 0);
    player.setDeviceFactory({});
}

TEST(ChimePlayer, ShutdownWhilePlayingJoinsTheChime)
{
    Played played;
    ChimePlayer::get().setDeviceFactory(fakeDevices(true, 48000.0, played));
    ASSERT_TRUE(ChimePlayer::get().play(makeChimeBuffer()));
    ASSERT_TRUE(pumpUntil([&] { return played.starts.load() == 1; }, 2000));

    // What the framework's shutdown does with the player.
    const auto start = Clock::now();
    ChimePlayer::deleteInstance();
    EXPECT_LT(msSince(start), 500);
    EXPECT_EQ(played.stops.load(), 1);
    EXPECT_FALSE(played.running.load());
    EXPECT_EQ(ChimePlayer::get().getRunningCount(), 0);
}

TEST(ChimePlayback, TheSystemsDefaultOutputEndsOnItsOwn)
{
    // Whether this machine has an output or not, the chime ends within its hold and a margin.
    TimedChime chime({});
    chime.startThread();
    ASSERT_TRUE(pumpUntil([&] { return chime.finished.load(); }, 8000));
    EXPECT_LT(chime.tookMs.load(), 6000);
}
