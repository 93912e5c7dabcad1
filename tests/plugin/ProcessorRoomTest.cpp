#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "LumbraneVeltorProcessor.h"
#include "room/support/RoomServerSuite.h"
#include "support/ChildProcess.h"
#include "support/WaitUntil.h"

namespace {

using lumbrane::test::waitUntil;

using namespace std::chrono_literals;

// A host's audio thread for one processor: real blocks at the device's pace, a short tone
// burst in every half second, and the output kept for the test to look at.
class AudioDevice
{
public:
    static constexpr double rate = 48000.0;
    static constexpr int block = 256;
    static constexpr int burstEvery = 24000;
    static constexpr int burstLength = 480;

    AudioDevice(LumbraneVeltorProcessor& processor, float burstLevel)
        : processor(processor), level(burstLevel)
    {
        processor.prepareToPlay(rate, block);
        thread = std::thread([this] { run(); });
    }
    ~AudioDevice()
    {
        running = false;
        thread.join();
        processor.releaseResources();
    }

    // The loudest output sample since the last call, and how many bursts were over 10 % of it.
    float takePeak()
    {
        std::lock_guard lock(mutex);
        const float p = peak;
        peak = 0.0f;
        return p;
    }

private:
    void run()
    {
        juce::AudioBuffer<float> buffer(2, block);
        juce::MidiBuffer midi;
        auto next = std::chrono::steady_clock::now();
        long long position = 0;
        while (running)
        {
            for (int i = 0; i < block; ++i, ++position)
            {
                const long long inBurst = position % burstEvery;
                const float v = inBurst < burstLength
                                    ? level * static_cast<float>(std::sin(2.0 * M_PI * 1000.0 * inBurst / rate))
                                    : 0.0f;
                buffer.setSample(0, i, v);
                buffer.setSample(1, i, v);
            }
            // Only what the room adds is measured: the input is taken out again afterwards.
            std::vector<float> input(buffer.getReadPointer(0), buffer.getReadPointer(0) + block);
            processor.processBlock(buffer, midi);
            float blockPeak = 0.0f;
            for (int i = 0; i < block; ++i)
                blockPeak = std::max(blockPeak, std::abs(buffer.getSample(0, i) - input[static_cast<size_t>(i)]));
            {
                std::lock_guard lock(mutex);
                peak = std::max(peak, blockPeak);
            }
            next += std::chrono::microseconds(static_cast<long long>(block * 1e6 / rate));
            std::this_thread::sleep_until(next);
        }
    }

    LumbraneVeltorProcessor& processor;
    const float level;
    std::atomic<bool> running{true};
    std::thread thread;
    std::mutex mutex;
    float peak = 0.0f;
};


lumbrane::ConnectSettings settingsFor(const std::string& serverUrl, const char* name, bool create, bool listen,
                                      int mode)
{
    lumbrane::ConnectSettings s;
    s.serverUrl = juce::String(serverUrl);
    s.streamName = name;
    s.createRoom = create;
    s.listenEnabled = listen;
    s.listenVolume = 0.8f;
    s.streamMode = mode;
    return s;
}

class ProcessorsInARoom : public lumbrane::test::RoomServerSuite
{
protected:
    lumbrane::ConnectSettings settingsFor(const char* name, bool create, bool listen, int mode)
    {
        return ::settingsFor(server->url(), name, create, listen, mode);
    }
};

// The README's way to meet without the internet, as a user follows it: the server that
// scripts/signaling-server.sh starts for this machine only, on a machine whose one interface is
// loopback (where the tests run), and the program as it ships: its own ICE servers, no switch
// that keeps ICE on loopback. A member joins and is heard.
TEST(ProcessorsOffline, MeetThroughTheLocalSignalingServerAndAreHeard)
{
    lumbrane::setRtcConfigurationAdjuster(nullptr);
    lumbrane::test::ChildProcess script(
        {"bash", std::string(LUMBRANE_TOOLS_DIR) + "/../scripts/signaling-server.sh", "--port", "0"});
    // Ctrl-C's way out: the script stops its server and ends.
    struct Stop
    {
        lumbrane::test::ChildProcess& script;
        ~Stop()
        {
            ::kill(script.pid(), SIGINT);
            if (!script.waitForExit(10s))
                script.kill();
        }
    } stop{script};
    const std::regex typed(R"(^\s+(ws://127\.0\.0\.1:[0-9]+/peerjs)$)");
    const auto line = script.waitForLine(
        [&](const lumbrane::test::ChildProcess::Line& l) { return std::regex_match(l.text, typed); }, 60s);
    ASSERT_TRUE(line) << "the script printed no server URL to type";
    std::smatch match;
    std::regex_match(line->text, match, typed);
    const std::string url = match[1];

    LumbraneVeltorProcessor host;
    LumbraneVeltorProcessor guest;
    AudioDevice hostDevice(host, 0.5f);
    AudioDevice guestDevice(guest, 0.0f);
    host.engine.connect(settingsFor(url, "Host", true, false, 0));
    ASSERT_TRUE(waitUntil([&] { return host.engine.isConnected(); }, 15s)) << host.engine.getStatusText();
    auto joining = settingsFor(url, "Guest", false, true, 0);
    joining.roomCode = host.engine.getRoomCode();
    guest.engine.connect(joining);
    ASSERT_TRUE(waitUntil([&] { return guest.engine.isConnected(); }, 15s)) << guest.engine.getStatusText();
    EXPECT_TRUE(waitUntil([&] { return host.engine.getStatusText().contains("1 in room"); }, 15s))
        << host.engine.getStatusText();
    ASSERT_TRUE(waitUntil([&] { return guest.engine.getActiveStreamCount() == 1; }, 15s));
    std::this_thread::sleep_for(1s);
    guestDevice.takePeak();
    std::this_thread::sleep_for(2s);
    EXPECT_NEAR(guestDevice.takePeak(), 0.5f * 0.8f, 0.08f);
    guest.engine.disconnect();
    host.engine.disconnect();
}

TEST_F(ProcessorsInARoom, BurstFromOneIsHeardAtTheOtherAtTheListenLevel)
{
    for (const int mode : {0, 2})
    {
        SCOPED_TRACE(mode);
        LumbraneVeltorProcessor host;
        LumbraneVeltorProcessor guest;
        AudioDevice hostDevice(host, 0.5f);
        AudioDevice guestDevice(guest, 0.0f);

        host.engine.connect(settingsFor("Host", true, false, mode));
        ASSERT_TRUE(waitUntil([&] { return host.engine.isConnected(); }, 15s)) << host.engine.getStatusText();
        auto joining = settingsFor("Guest", false, true, mode);
        joining.roomCode = host.engine.getRoomCode();
        guest.engine.connect(joining);
        ASSERT_TRUE(waitUntil([&] { return guest.engine.isConnected(); }, 15s)) << guest.engine.getStatusText();
        ASSERT_TRUE(waitUntil([&] { return guest.engine.getActiveStreamCount() == 1; }, 15s));

        // Settle, then take the loudest burst heard over two seconds.
        std::this_thread::sleep_for(1s);
        guestDevice.takePeak();
        std::this_thread::sleep_for(2s);
        const float heard = guestDevice.takePeak();
        EXPECT_NEAR(heard, 0.5f * 0.8f, 0.08f);
        // The host does not listen: nothing is added to its output.
        EXPECT_EQ(hostDevice.takePeak(), 0.0f);

        guest.engine.disconnect();
        host.engine.disconnect();
    }
}

}  // namespace
