// Usage: editor_tick_bench [--ticks N] [--files N] [--file-kib N]
// The editor's timer tick in a busy room: the host's editor with 8 members listed, 8 incoming
// streams receiving packets, and N files (default 20) arriving from a guest while it ticks
// every 33 ms, as the framework would. Prints p50/p99/max of the tick's own time and of the
// message loop's busy time until the next tick, which paints what the tick asked for when a
// display is there (DISPLAY set, e.g. under xvfb-run -a).
// Needs a loopback-only network:
//   unshare -n bash -c 'ip link set lo up && xvfb-run -a ./build/tools/bench/editor_tick_bench'

#include <juce_gui_basics/juce_gui_basics.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <rtc/configuration.hpp>

#include "BenchStats.h"
#include "LumbraneVeltorEditor.h"
#include "LumbraneVeltorProcessor.h"
#include "plugin/editor/MessageLoop.h"
#include "plugin/editor/WindowManagerAtoms.h"
#include "room/RoomOptions.h"
#include "support/PeerServerProcess.h"
#include "support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Options
{
    int ticks = 600;
    int files = 20;
    int fileKib = 2048;
};

Options parse(int argc, char** argv)
{
    Options o;
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const int value = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--ticks") == 0)
            o.ticks = std::max(value, 8);
        else if (std::strcmp(argv[i], "--files") == 0)
            o.files = std::max(value, 0);
        else if (std::strcmp(argv[i], "--file-kib") == 0)
            o.fileKib = std::max(value, 1);
    }
    return o;
}

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void print(const char* what, std::vector<double> values)
{
    const auto slowest = std::max_element(values.begin(), values.end()) - values.begin();
    const auto s = bench::summarise(values);
    std::printf("%-27s p50 %.3f ms  p99 %.3f ms  max %.3f ms (tick %td)  (%zu ticks)\n", what, s.p50, s.p99, s.max,
                slowest, s.count);
}

// Eight streams' packets, 10 ms apart each, as the network threads deliver them.
class StreamFeeder
{
public:
    explicit StreamFeeder(lumbrane::StreamEngine& engine) : engine(engine)
    {
        for (int i = 0; i < 8; ++i)
            engine.addStream("mc_bench" + std::to_string(i), "Member " + std::to_string(i + 1), 1, 10);
        thread = std::thread([this] { run(); });
    }
    ~StreamFeeder()
    {
        running = false;
        thread.join();
        engine.clearStreams();
    }

private:
    void run()
    {
        std::vector<float> frame(960, 0.05f);
        auto next = Clock::now();
        while (running)
        {
            for (int i = 0; i < 8; ++i)
                engine.receiveAudio("mc_bench" + std::to_string(i), frame.data(), 480);
            next += 10ms;
            std::this_thread::sleep_until(next);
        }
    }

    lumbrane::StreamEngine& engine;
    std::atomic<bool> running{true};
    std::thread thread;
};

// Members as the host's room would list them; one of them comes and goes now and then.
LumbraneVeltorEditor::PresenceReading members(int tick)
{
    LumbraneVeltorEditor::PresenceReading r;
    r.hosting = true;
    r.status = 2;
    r.entries.push_back({"Host", lumbrane::PresenceRole::host, false, true});
    for (int i = 1; i < 8; ++i)
        r.entries.push_back({"Member " + std::to_string(i), lumbrane::PresenceRole::plugin, i % 2 == 0, false});
    if ((tick / 120) % 2 == 1)
        r.entries.back().name = "Latecomer";
    return r;
}

}  // namespace

int main(int argc, char** argv)
{
    const auto options = parse(argc, argv);
    const bool onScreen = std::getenv("DISPLAY") != nullptr && *std::getenv("DISPLAY") != 0;
    std::unique_ptr<editortest::WindowManagerAtoms> atoms;
    if (onScreen)
        atoms = std::make_unique<editortest::WindowManagerAtoms>();
    juce::ScopedJuceInitialiser_GUI framework;
    lumbrane::setRtcConfigurationAdjuster([](rtc::Configuration& c) { c.enableLoopbackOnly = true; });

    int status = 0;
    {
        lumbrane::test::PeerServerProcess server;
        lumbrane::test::TempDir folder;

        auto host = std::make_unique<LumbraneVeltorProcessor>();
        host->engine.prepare(48000.0, 256);
        host->engine.setDownloadDirectory(juce::String(folder.path().string()) + "/in");
        juce::File(juce::String(folder.path().string()) + "/in").createDirectory();
        host->engine.getFileTransfer().requireApproval.store(false);
        lumbrane::ConnectSettings hosting;
        hosting.serverUrl = juce::String(server.url());
        hosting.createRoom = true;
        hosting.streamName = "Host";
        host->engine.connect(hosting);

        auto editor = std::make_unique<LumbraneVeltorEditor>(*host);
        editor->stopTimer();
        editor->listenToggle.setToggleState(true, juce::dontSendNotification);
        if (onScreen)
        {
            editor->addToDesktop(0);
            editor->setVisible(true);
        }
        if (!editortest::pumpUntil([&] { return host->engine.isConnected(); }, 15s))
        {
            std::fprintf(stderr, "the host did not come up: %s\n", host->engine.getStatusText().toRawUTF8());
            return 1;
        }

        auto guest = std::make_unique<LumbraneVeltorProcessor>();
        lumbrane::ConnectSettings joining;
        joining.serverUrl = hosting.serverUrl;
        joining.roomCode = host->engine.getRoomCode();
        joining.streamName = "Guest";
        guest->engine.connect(joining);
        if (!editortest::pumpUntil([&] { return guest->engine.isConnected() && host->engine.getPeers().size() == 2; }, 20s))
        {
            std::fprintf(stderr, "the guest did not join: %s\n", guest->engine.getStatusText().toRawUTF8());
            return 1;
        }

        std::vector<char> bytes(static_cast<std::size_t>(options.fileKib) * 1024, 'x');
        for (int i = 0; i < options.files; ++i)
        {
            const auto path = folder.path() / ("file-" + std::to_string(i) + ".bin");
            std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            guest->engine.sendFile(juce::String(path.string()));
        }

        StreamFeeder feeder(host->engine);
        std::vector<double> ticks;
        std::vector<double> paints;
        ticks.reserve(static_cast<std::size_t>(options.ticks));
        int listed = 0;
        auto next = Clock::now();
        for (int t = 0; t < options.ticks; ++t)
        {
            editor->presenceSource = [t] { return members(t); };
            // The send meter moves as input arrives.
            std::vector<float> block(256, 0.3f + 0.2f * static_cast<float>((t / 3) % 3));
            const float* channels[2] = {block.data(), block.data()};
            host->engine.pushInput(channels, 2, 256);

            const auto start = Clock::now();
            editor->timerCallback();
            ticks.push_back(msSince(start));

            listed = static_cast<int>(editor->transferList.rows.size());

            // Until the next tick the message loop paints what the tick asked for; its busy
            // time is what the tick cost the message thread beyond itself.
            next += std::chrono::milliseconds(LumbraneVeltorEditor::timerIntervalMs);
            double busy = 0.0;
            while (Clock::now() < next)
            {
                const auto dispatchStart = Clock::now();
                if (juce::dispatchNextMessageOnSystemQueue(true))
                    busy += msSince(dispatchStart);
                else
                    std::this_thread::sleep_for(500us);
            }
            paints.push_back(busy);
        }

        std::printf("editor tick, 8 members, 8 streams, %d transfers listed (%d KiB each)%s\n", listed,
                    options.fileKib, onScreen ? "" : ", off screen");
        print("tick (timerCallback)", ticks);
        print(onScreen ? "message loop between ticks" : "message loop (no painting)", paints);
        std::printf("target: tick p99 < 2 ms\n");

        editor.reset();
        guest->engine.disconnect();
        host->engine.disconnect();
        host->engine.release();
    }
    lumbrane::setRtcConfigurationAdjuster(nullptr);
    return status;
}
