#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/StreamEngine.h"
#include "engine_rt/support/EngineChurn.h"
#include "engine_rt/support/RealtimeProbe.h"
#include "support/PeerServerProcess.h"

namespace lumbrane {
namespace {

using namespace std::chrono_literals;
using test::rt::AudioThreadMark;
using test::rt::Call;
using test::rt::Counts;

// Keeps the compiler from dropping an allocation it can see is unused.
void escape(void* p)
{
    asm volatile("" : : "g"(p) : "memory");
}

void spinPause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

Counts countOn(bool marked, const std::function<void()>& work)
{
    test::rt::resetCounts();
    std::thread thread([&] {
        if (marked)
        {
            AudioThreadMark mark;
            work();
        }
        else
        {
            work();
        }
    });
    thread.join();
    return test::rt::counts();
}

struct ProbeCase
{
    const char* name;
    Call expected;
    std::function<void()> work;
};

// The probe counts each kind of call it replaces on a marked thread, and nothing elsewhere;
// without this the engine's zero counts below would prove nothing.
TEST(RealtimeProbe, CountsEachKindOfCallOnlyOnTheMarkedThread)
{
    const int devNull = ::open("/dev/null", O_WRONLY);
    ASSERT_GE(devNull, 0);
    std::mutex mutex;
    std::shared_mutex shared;
    std::condition_variable condition;
    const std::vector<ProbeCase> cases = {
        {"malloc", Call::allocate, [] { void* p = std::malloc(48); escape(p); std::free(p); }},
        {"calloc", Call::allocate, [] { void* p = std::calloc(4, 12); escape(p); std::free(p); }},
        {"realloc", Call::allocate, [] { void* p = std::realloc(nullptr, 16); escape(p); std::free(p); }},
        {"aligned_alloc", Call::allocate, [] { void* p = std::aligned_alloc(64, 128); escape(p); std::free(p); }},
        {"new", Call::allocate, [] { auto* p = new int(3); escape(p); delete p; }},
        {"new[]", Call::allocate, [] { auto* p = new float[64]; escape(p); delete[] p; }},
        {"aligned new", Call::allocate, [] {
             struct alignas(128) Wide { float x[32]; };
             auto* p = new Wide;
             escape(p);
             delete p;
         }},
        {"vector growth", Call::allocate, [] { std::vector<float> v; v.resize(100); escape(v.data()); }},
        {"delete", Call::deallocate, [] { std::unique_ptr<int> p(new int(1)); escape(p.get()); }},
        {"std::mutex", Call::mutex, [&] { std::lock_guard lock(mutex); }},
        {"try_lock", Call::mutex, [&] { if (mutex.try_lock()) mutex.unlock(); }},
        {"shared_mutex", Call::rwlock, [&] { std::shared_lock lock(shared); }},
        {"notify", Call::condition, [&] { condition.notify_one(); }},
        {"wait_for", Call::condition, [&] {
             std::unique_lock lock(mutex);
             condition.wait_for(lock, 1ms);
         }},
        {"sleep_for", Call::sleep, [] { std::this_thread::sleep_for(1us); }},
        {"yield", Call::sleep, [] { std::this_thread::yield(); }},
        {"usleep", Call::sleep, [] { ::usleep(1); }},
        {"syscall", Call::syscall, [] { escape(reinterpret_cast<void*>(::syscall(SYS_getpid))); }},
        {"write", Call::io, [devNull] { escape(reinterpret_cast<void*>(::write(devNull, "x", 1))); }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const Counts marked = countOn(true, c.work);
        EXPECT_GE(marked[c.expected], 1u) << marked.describe();
        const Counts unmarked = countOn(false, c.work);
        EXPECT_EQ(unmarked.total(), 0u) << unmarked.describe();
    }
    ::close(devNull);
}

struct AudioSetup
{
    const char* name;
    double sampleRate;
    int blockSize;
    int inputChannels;
    int outputChannels;
    // Cycled through; some longer than the prepared block, some very short.
    std::vector<int> blockLengths;
};

std::ostream& operator<<(std::ostream& out, const AudioSetup& setup)
{
    return out << setup.name;
}

int largest(const std::vector<int>& lengths)
{
    int most = 0;
    for (int n : lengths)
        most = std::max(most, n);
    return most;
}

constexpr int blocksPerRun = 12000;
// A block every quarter of a millisecond: far faster than a real device, slow enough that the
// other threads churn between blocks.
constexpr auto blockPeriod = std::chrono::microseconds(250);
constexpr int stallEvery = 1500;
constexpr auto stallLength = std::chrono::milliseconds(60);

struct ChurnResult
{
    Counts counts;
    std::string callers;
    test::FeedTally feed;
    test::SwitchTally switches;
};

// A thread as the host's audio callback runs blocksPerRun blocks, marked, while a second feeds,
// starts and ends streams and a third switches listening and its settings.
void churn(StreamEngine& engine, const AudioSetup& setup, std::uint32_t seed, test::HostCallback& host,
           ChurnResult& result)
{
    std::atomic<bool> stop{false};
    test::rt::resetCounts();
    std::thread feeder([&] { test::feedStreams(engine, seed, stop, result.feed); });
    std::thread switcher([&] { test::switchListening(engine, seed + 1, stop, result.switches); });
    std::thread audio([&] {
        AudioThreadMark mark;
        auto deadline = std::chrono::steady_clock::now();
        const auto lengths = setup.blockLengths.size();
        for (int block = 0; block < blocksPerRun; ++block)
        {
            host.runBlock(engine, setup.blockLengths[static_cast<std::size_t>(block) % lengths]);
            // A spin, not a sleep: sleeping would be counted.
            deadline += blockPeriod;
            // Now and then the host stalls while the streams keep coming: the next blocks drop
            // what piled up, behind a crossfade.
            if (block % stallEvery == stallEvery / 2)
                deadline += stallLength;
            while (std::chrono::steady_clock::now() < deadline)
                spinPause();
        }
    });
    audio.join();
    result.counts = test::rt::counts();
    result.callers = test::rt::firstCallers();
    stop.store(true);
    feeder.join();
    switcher.join();
}

void expectRealTime(const ChurnResult& result, const test::HostCallback& host)
{
    EXPECT_EQ(result.counts.total(), 0u) << "on the audio thread: " << result.counts.describe() << "\n"
                                         << result.callers;
    EXPECT_EQ(host.blocks, static_cast<std::uint64_t>(blocksPerRun));
    // The run did what it claims: streams came and went and some of them were heard.
    EXPECT_GT(result.feed.starts.load(), 0u);
    EXPECT_GT(result.feed.calls.load(), 0u);
    EXPECT_GT(result.feed.ends.load() + result.feed.clears.load(), 0u);
    EXPECT_GT(result.switches.switches.load(), 0u);
    EXPECT_GT(host.blocksWithAudio, 0u);
    EXPECT_LT(host.blocksWithAudio, host.blocks);
    EXPECT_EQ(host.nonFiniteSamples, 0u);
    EXPECT_LE(host.loudest, test::mixBound);
    EXPECT_EQ(result.switches.inconsistent.load(), 0u);
    std::cout << "audio thread: " << host.blocks << " blocks, " << host.blocksWithAudio << " with received audio; "
              << result.feed.starts.load() << " starts, " << result.feed.calls.load() << " receive calls, "
              << result.feed.ends.load() << " ends, " << result.feed.clears.load() << " clears, "
              << result.switches.switches.load() << " switch rounds; counted " << result.counts.describe()
              << std::endl;
}

class RealtimePath : public ::testing::TestWithParam<AudioSetup>
{
};

TEST_P(RealtimePath, PushAndMixNeverAllocateLockOrWaitWhileStreamsChurn)
{
    const AudioSetup& setup = GetParam();
    const std::uint32_t seed = std::random_device{}();
    std::cout << "seed " << seed << std::endl;
    StreamEngine engine;
    engine.prepare(setup.sampleRate, setup.blockSize);
    engine.setListenEnabled(true);
    test::HostCallback host(largest(setup.blockLengths), setup.inputChannels, setup.outputChannels);

    ChurnResult result;
    churn(engine, setup, seed, host, result);
    expectRealTime(result, host);
    // The stalls made the slots drop their excess on the audio thread.
    EXPECT_GT(engine.getBufferTrims(), 0);

    engine.clearStreams();
    EXPECT_EQ(engine.getActiveStreamCount(), 0);
    EXPECT_TRUE(engine.getIncomingStreamNames().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Setups, RealtimePath,
    ::testing::Values(AudioSetup{"Stereo48k256", 48000.0, 256, 2, 2, {256, 256, 100, 1, 1000, 256, 513}},
                      AudioSetup{"Mono48k256", 48000.0, 256, 1, 1, {256, 64, 256, 777, 256}},
                      AudioSetup{"Stereo44k512", 44100.0, 512, 2, 2, {512, 512, 2065, 300, 1, 512}},
                      AudioSetup{"MonoInStereoOut44k512", 44100.0, 512, 1, 2, {512, 1500, 512, 128}}),
    [](const auto& info) { return std::string(info.param.name); });

// Hosting a room on a local signalling server, with a diagnostics capture armed: the capture
// tap of the input and the sender thread's work sit beside the audio thread's.
TEST(RealtimePathHosting, CaptureTapStaysRealTimeWhileHosting)
{
    test::PeerServerProcess server;
    StreamEngine engine;
    const AudioSetup setup{"Hosting", 48000.0, 256, 2, 2, {256, 256, 1000, 32}};
    engine.prepare(setup.sampleRate, setup.blockSize);

    ConnectSettings settings;
    settings.createRoom = true;
    settings.serverUrl = juce::String(server.url());
    settings.streamName = "Realtime";
    settings.listenEnabled = true;
    settings.streamMode = 2;
    engine.connect(settings);
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!engine.isConnected() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(engine.isConnected()) << engine.getStatusText();
    engine.startCapture();

    test::HostCallback host(largest(setup.blockLengths), setup.inputChannels, setup.outputChannels);
    ChurnResult result;
    churn(engine, setup, std::random_device{}(), host, result);
    expectRealTime(result, host);

    // The armed tap really ran on the audio thread.
    const CaptureResult capture = engine.getCaptureResult();
    const auto input = std::find_if(capture.tracks.begin(), capture.tracks.end(),
                                    [](const CaptureTrack& t) { return t.name == "input-daw"; });
    ASSERT_NE(input, capture.tracks.end());
    EXPECT_GT(input->samples.size(), 0u);
    EXPECT_TRUE(capture.hasSentAudio);
    engine.disconnect();
    EXPECT_EQ(engine.getStatusText(), "Not connected");
}

}  // namespace
}  // namespace lumbrane
