#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "engine/StreamEngine.h"
#include "engine_rt/support/EngineChurn.h"
#include "support/PeerServerProcess.h"

namespace lumbrane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long the threads churn. Under ThreadSanitizer everything runs slower, but the time
// still bounds it.
constexpr auto churnTime = 15s;
// Past this the run has hung (a deadlock): the watchdog ends the process.
constexpr auto hangLimit = 180s;

// Host on the local server, try a server that does not listen, join a room that is not there.
// The join opens a link whose ICE looks up the built-in server names; GLib hands a failed
// lookup's text to our thread under its own futex locks, which ThreadSanitizer cannot see, so
// that kind is left out there.
#if defined(__SANITIZE_THREAD__)
constexpr int connectionKinds = 2;
#else
constexpr int connectionKinds = 3;
#endif

class Watchdog
{
public:
    explicit Watchdog(std::atomic<const char*>& stage) : stage(stage), thread([this] { watch(); }) {}
    ~Watchdog()
    {
        {
            std::lock_guard lock(mutex);
            done = true;
        }
        changed.notify_all();
        thread.join();
    }

private:
    void watch()
    {
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, hangLimit, [this] { return done; }))
        {
            std::fprintf(stderr, "engine stress: still running after %lld s at \"%s\", a deadlock?\n",
                         static_cast<long long>(hangLimit.count()), stage.load());
            std::abort();
        }
    }

    std::atomic<const char*>& stage;
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    std::thread thread;
};

struct Device
{
    double sampleRate;
    int blockSize;
};

const Device devices[] = {{48000.0, 256}, {44100.0, 512}, {96000.0, 128}, {48000.0, 64}, {22050.0, 1024}};

// The host's audio thread: blocks of changing lengths (some past the prepared size), and now
// and then the device changes under the running streams and sender: release, prepare again.
struct AudioSide
{
    std::atomic<std::uint64_t> prepares{0};
    std::atomic<double> lastRate{0.0};

    void run(StreamEngine& engine, std::uint32_t seed, const std::atomic<bool>& stop, test::HostCallback& host)
    {
        std::mt19937 dice(seed);
        Device device = devices[0];
        engine.prepare(device.sampleRate, device.blockSize);
        lastRate.store(device.sampleRate);
        auto nextChange = Clock::now() + 1s;
        auto deadline = Clock::now();
        while (!stop.load())
        {
            const int frames = std::uniform_int_distribution<int>(1, 2 * device.blockSize + 7)(dice);
            host.runBlock(engine, frames);
            if (Clock::now() >= nextChange)
            {
                engine.release();
                device = devices[std::uniform_int_distribution<std::size_t>(0, std::size(devices) - 1)(dice)];
                engine.prepare(device.sampleRate, device.blockSize);
                lastRate.store(device.sampleRate);
                ++prepares;
                nextChange = Clock::now() + std::chrono::milliseconds(std::uniform_int_distribution<int>(300, 1500)(dice));
            }
            deadline += std::chrono::microseconds(
                static_cast<long long>(1e6 * device.blockSize / device.sampleRate / 4));
            if (Clock::now() < deadline)
                std::this_thread::sleep_until(deadline);
            else
                deadline = Clock::now();
        }
    }
};

// The device changes, streams come and go, listening switches and the connection is made and
// ended again and again, all at once. Nothing crashes, deadlocks or reports a race, the mix
// stays finite and bounded, and the engine ends idle and consistent.
TEST(EngineStress, StreamsListeningDeviceAndConnectionChurnTogether)
{
    const std::uint32_t seed = std::random_device{}();
    std::cout << "engine stress seed " << seed << std::endl;
    std::atomic<const char*> stage{"starting"};
    Watchdog watchdog(stage);

    test::PeerServerProcess server;
    StreamEngine engine;
    test::HostCallback host(2 * 1024 + 7, 2, 2);
    AudioSide audio;
    test::FeedTally feed;
    test::SwitchTally switches;
    std::atomic<bool> stop{false};

    std::thread audioThread([&] { audio.run(engine, seed, stop, host); });
    std::thread feeder([&] { test::feedStreams(engine, seed + 1, stop, feed); });
    std::thread switcher([&] { test::switchListening(engine, seed + 2, stop, switches); });

    // The message thread: each kind of connection in turn for a short while, with a capture
    // whenever the room comes up.
    std::mt19937 dice(seed + 3);
    int hosted = 0;
    int captures = 0;
    int connects = 0;
    const auto until = Clock::now() + churnTime;
    while (Clock::now() < until)
    {
        ConnectSettings settings;
        settings.streamName = "Stress";
        settings.listenEnabled = true;
        settings.streamMode = std::uniform_int_distribution<int>(0, 2)(dice);
        settings.sendMuted = dice() % 4 == 0;
        switch (connects % connectionKinds)
        {
        case 0:
            settings.createRoom = true;
            settings.serverUrl = juce::String(server.url());
            break;
        case 1:
            settings.createRoom = dice() % 2 == 0;
            settings.roomCode = "nobody-here-today";
            settings.serverUrl = "ws://127.0.0.1:9/peerjs";
            break;
        default:
            settings.roomCode = "nobody-here-today";
            settings.serverUrl = juce::String(server.url());
            break;
        }
        stage = "connect";
        engine.connect(settings);
        ++connects;
        // A room being created is given the time to come up, so captures run too.
        const auto hold = Clock::now() + std::chrono::milliseconds(std::uniform_int_distribution<int>(200, 1200)(dice)) +
                          (settings.createRoom ? 1500ms : 0ms);
        bool captured = false;
        while (Clock::now() < hold)
        {
            stage = "queries";
            (void)engine.getStatusText();
            (void)engine.getPeers();
            (void)engine.getRoomCode();
            (void)engine.getTransfers();
            if (engine.isConnected() && !captured)
            {
                ++hosted;
                stage = "capture";
                engine.startCapture();
                captured = true;
                ++captures;
            }
            (void)engine.isCaptureComplete();
            std::this_thread::sleep_for(20ms);
        }
        if (captured)
        {
            stage = "capture result";
            const CaptureResult result = engine.getCaptureResult();
            EXPECT_TRUE(result.report.startsWith("=== Lumbrane Veltor capture ===\n"));
            for (const auto& track : result.tracks)
                EXPECT_EQ(track.samples.size() % static_cast<std::size_t>(track.channels), 0u) << track.name;
        }
        stage = "disconnect";
        if (dice() % 2 == 0)
            engine.disconnect();
    }
    stage = "final disconnect";
    engine.disconnect();

    stage = "joining threads";
    stop.store(true);
    audioThread.join();
    feeder.join();
    switcher.join();

    std::cout << "engine stress: " << host.blocks << " blocks (" << host.blocksWithAudio << " with received audio), "
              << audio.prepares.load() << " device changes, " << feed.starts.load() << " stream starts, "
              << feed.calls.load() << " receive calls, " << feed.ends.load() << " ends, " << feed.clears.load()
              << " clears, " << switches.switches.load() << " switch rounds, " << connects << " connects, " << hosted
              << " hosted, " << captures << " captures" << std::endl;

    EXPECT_EQ(host.nonFiniteSamples, 0u);
    EXPECT_LE(host.loudest, test::mixBound);
    EXPECT_EQ(switches.inconsistent.load(), 0u);
    EXPECT_GT(host.blocksWithAudio, 0u);
    EXPECT_GT(audio.prepares.load(), 0u);
    EXPECT_GT(connects, 3);
    EXPECT_GT(hosted, 0);

    EXPECT_FALSE(engine.isConnected());
    EXPECT_EQ(engine.getStatusText(), "Not connected");
    EXPECT_EQ(engine.getRoomCode(), "");
    EXPECT_TRUE(engine.getPeers().empty());
    EXPECT_EQ(engine.getSampleRate(), audio.lastRate.load());
    EXPECT_TRUE(engine.isListenEnabled());
    engine.clearStreams();
    EXPECT_EQ(engine.getActiveStreamCount(), 0);
    EXPECT_TRUE(engine.getIncomingStreamNames().isEmpty());
    stage = "destroying";
}

}  // namespace
}  // namespace lumbrane
