#include "engine_rt/support/EngineChurn.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <thread>

namespace lumbrane::test {

namespace {

using namespace std::chrono_literals;

struct Fed
{
    std::string id;
    int frames = 960;
    double phase = 0.0;
    // Calls left before it pauses (or, when pausing, before it resumes).
    int burst = 0;
    bool pausing = false;
};

const char* const modeNames[] = {"compatible", "low-latency", "ultra-low", "Ultra-Low"};

}  // namespace

HostCallback::HostCallback(int largestBlock, int inputChannels, int outputChannels)
    : inputs(static_cast<std::size_t>(inputChannels), std::vector<float>(static_cast<std::size_t>(largestBlock))),
      outputs(static_cast<std::size_t>(outputChannels), std::vector<float>(static_cast<std::size_t>(largestBlock)))
{
    for (auto& channel : inputs)
        inputPointers.push_back(channel.data());
    for (auto& channel : outputs)
        outputPointers.push_back(channel.data());
}

void HostCallback::runBlock(StreamEngine& engine, int frames)
{
    // Real-time: no allocation, no lock, no wait.
    const auto n = static_cast<std::size_t>(std::min<std::size_t>(static_cast<std::size_t>(frames), inputs[0].size()));
    for (std::size_t i = 0; i < n; ++i)
    {
        phase += 0.0625;
        const float value = 0.5f * static_cast<float>(std::sin(phase));
        for (auto& channel : inputs)
            channel[i] = value;
    }
    for (auto& channel : outputs)
        std::fill_n(channel.begin(), n, 0.0f);

    engine.pushInput(inputPointers.data(), inputChannels(), static_cast<int>(n));
    engine.mixStreamsInto(outputPointers.data(), outputChannels(), static_cast<int>(n));

    bool audible = false;
    for (auto& channel : outputs)
        for (std::size_t i = 0; i < n; ++i)
        {
            const float v = channel[i];
            if (!std::isfinite(v))
            {
                ++nonFiniteSamples;
                continue;
            }
            audible = audible || v != 0.0f;
            loudest = std::max(loudest, std::abs(v));
        }
    ++blocks;
    if (audible)
        ++blocksWithAudio;
}

void feedStreams(StreamEngine& engine, std::uint32_t seed, const std::atomic<bool>& stop, FeedTally& tally)
{
    std::mt19937 dice(seed);
    auto chance = [&](int percent) { return std::uniform_int_distribution<int>(0, 99)(dice) < percent; };
    std::vector<Fed> live;
    std::vector<float> frames;
    std::uint64_t next = 0;

    while (!stop.load())
    {
        // Listening switched off, or cleared: what was fed is gone.
        if (engine.getActiveStreamCount() == 0)
            live.clear();
        // One more than the slots hold, so a start now and then finds none free.
        if (live.size() < StreamEngine::slotCount + 1 && chance(30))
        {
            Fed fed;
            fed.id = "call-" + std::to_string(seed) + "-" + std::to_string(next++);
            const int mode = std::uniform_int_distribution<int>(0, 3)(dice);
            const int frameMs = mode == 1 ? 10 : mode == 2 ? 5 : 20;
            fed.frames = frameMs * 48;
            if (chance(50))
                engine.onStreamStarted(fed.id, {{"name", "Fed " + std::to_string(next)},
                                                {"mode", modeNames[mode]},
                                                {"frameMs", frameMs}});
            else
                engine.addStream(fed.id, "", mode, chance(20) ? 0 : frameMs);
            fed.burst = std::uniform_int_distribution<int>(5, 40)(dice);
            live.push_back(std::move(fed));
            ++tally.starts;
        }

        for (auto& fed : live)
        {
            if (fed.burst-- <= 0)
            {
                fed.pausing = !fed.pausing;
                fed.burst = std::uniform_int_distribution<int>(fed.pausing ? 2 : 5, fed.pausing ? 30 : 40)(dice);
            }
            if (fed.pausing)
                continue;
            frames.resize(static_cast<std::size_t>(2 * fed.frames));
            for (int i = 0; i < fed.frames; ++i)
            {
                fed.phase += 0.05;
                frames[static_cast<std::size_t>(2 * i)] = fedAmplitude * static_cast<float>(std::sin(fed.phase));
                frames[static_cast<std::size_t>(2 * i + 1)] = fedAmplitude * static_cast<float>(std::cos(fed.phase));
            }
            engine.receiveAudio(fed.id, frames.data(), fed.frames);
            ++tally.calls;
        }

        if (!live.empty() && chance(8))
        {
            const auto at = std::uniform_int_distribution<std::size_t>(0, live.size() - 1)(dice);
            engine.removeStream(live[at].id);
            live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
            ++tally.ends;
        }
        if (chance(2))
        {
            engine.clearStreams();
            live.clear();
            ++tally.clears;
        }
        // Audio for a call that never started is dropped.
        if (chance(5))
            engine.receiveAudio("never-started", frames.data(), static_cast<int>(frames.size() / 2));

        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(200, 2000)(dice)));
    }
}

void switchListening(StreamEngine& engine, std::uint32_t seed, const std::atomic<bool>& stop, SwitchTally& tally)
{
    std::mt19937 dice(seed);
    auto chance = [&](int percent) { return std::uniform_int_distribution<int>(0, 99)(dice) < percent; };
    const float volumes[] = {0.0f, 0.5f, 1.0f, 1.5f, 7.0f, -1.0f, std::numeric_limits<float>::quiet_NaN()};
    const int targets[] = {0, 0, 20, 60, 200, 500, -5};

    while (!stop.load())
    {
        // Mostly on, so the mixer has work; off drops every stream.
        engine.setListenEnabled(!chance(4));
        engine.setListenVolume(volumes[std::uniform_int_distribution<std::size_t>(0, std::size(volumes) - 1)(dice)]);
        engine.setJitterTargetMs(targets[std::uniform_int_distribution<std::size_t>(0, std::size(targets) - 1)(dice)]);
        engine.setSendMuted(chance(20));
        ++tally.switches;

        const int active = engine.getActiveStreamCount();
        const auto stats = engine.getReceiveStats();
        if (active < 0 || active > StreamEngine::slotCount || !std::isfinite(stats.bufferedMs) ||
            !std::isfinite(stats.targetMs) || !std::isfinite(stats.jitterMs) || !std::isfinite(engine.getInputLevel(0)))
            ++tally.inconsistent;
        (void)engine.getIncomingStreamNames();

        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(1000, 8000)(dice)));
    }
    engine.setListenEnabled(true);
}

}  // namespace lumbrane::test
