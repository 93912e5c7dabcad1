#include <gtest/gtest.h>

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_data_structures/juce_data_structures.h>
#include <juce_graphics/juce_graphics.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "support/ChildProcess.h"
#include "support/WaitUntil.h"
#include "support/TempDir.h"

// The standalone app as a user starts it: a real window on an X server (Xvfb) and a real
// audio device (a JACK server with the dummy driver), driven from outside.

namespace {

using lumbrane::test::waitUntil;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lumbrane::test::ChildProcess;

// Runs a command to its end and returns what it printed on stdout.
std::string output(std::vector<std::string> argv, std::chrono::milliseconds timeout = 10s)
{
    ChildProcess child(std::move(argv));
    child.waitForExit(timeout);
    std::string text;
    for (const auto& line : child.lines())
        if (line.stream == ChildProcess::Stream::out)
            text += line.text + "\n";
    return text;
}


class StandaloneApp : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // A display number no other X server holds (a killed one leaves its lock behind).
        int number = 90 + (::getpid() % 500);
        while (fs::exists("/tmp/.X" + std::to_string(number) + "-lock") && number < 2000)
            ++number;
        display = ":" + std::to_string(number);
        xvfb = std::make_unique<ChildProcess>(
            std::vector<std::string>{"Xvfb", display, "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
        jackName = "lumbrane-test-" + std::to_string(::getpid());
        ::setenv("JACK_DEFAULT_SERVER", jackName.c_str(), 1);
        ::setenv("DISPLAY", display.c_str(), 1);
        ::setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
        jack = std::make_unique<ChildProcess>(
            std::vector<std::string>{"jackd", "-n", jackName, "-d", "dummy", "-r", "48000", "-p", "256"});
        ASSERT_TRUE(waitUntil([] { return output({"jack_lsp"}).find("system:playback_1") != std::string::npos; }, 15s))
            << "the JACK dummy server did not start";
        ASSERT_TRUE(waitUntil([] { return lumbrane::test::runCommand({"xdpyinfo"}, 5s) == 0; }, 15s))
            << "Xvfb did not start";
    }

    static void TearDownTestSuite()
    {
        // Asked to end, both servers clean up after themselves (shared memory, lock files).
        for (auto* server : {jack.get(), xvfb.get()})
            if (server != nullptr && ::kill(server->pid(), SIGTERM) == 0)
                server->waitForExit(10s);
        jack.reset();
        xvfb.reset();
    }

    void SetUp() override
    {
        ::setenv("HOME", home.path().c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home.path() / ".config").c_str(), 1);
    }

    fs::path wrapperSettings() const { return home.path() / ".config" / "Lumbrane Veltor.settings"; }

    std::unique_ptr<ChildProcess> start()
    {
        auto app = std::make_unique<ChildProcess>(std::vector<std::string>{LUMBRANE_APP_PATH});
        return app;
    }

    static std::string windowId()
    {
        std::istringstream ids(output({"xdotool", "search", "--name", "Lumbrane Veltor"}));
        std::string id;
        std::string last;
        while (ids >> id)
            last = id;
        return last;
    }

    // The plug-in state the wrapper saved, as a tree; invalid when there is none.
    juce::ValueTree savedState() const
    {
        juce::PropertiesFile::Options options;
        auto xml = juce::parseXML(juce::File(wrapperSettings().string()));
        if (xml == nullptr)
            return {};
        for (auto* value : xml->getChildIterator())
        {
            if (value->getStringAttribute("name") != "filterState")
                continue;
            juce::MemoryBlock block;
            if (!block.fromBase64Encoding(value->getStringAttribute("val")))
                return {};
            return juce::ValueTree::readFromData(block.getData(), block.getSize());
        }
        return {};
    }

    void writeState(const juce::ValueTree& tree) const
    {
        juce::MemoryBlock block;
        juce::MemoryOutputStream out(block, false);
        tree.writeToStream(out);
        out.flush();
        juce::XmlElement root("PROPERTIES");
        auto* value = root.createNewChildElement("VALUE");
        value->setAttribute("name", "filterState");
        value->setAttribute("val", block.toBase64Encoding());
        fs::create_directories(wrapperSettings().parent_path());
        ASSERT_TRUE(root.writeTo(juce::File(wrapperSettings().string())));
    }

    static std::string display;
    static std::string jackName;
    static std::unique_ptr<ChildProcess> xvfb;
    static std::unique_ptr<ChildProcess> jack;
    lumbrane::test::TempDir home;
};

std::string StandaloneApp::display;
std::string StandaloneApp::jackName;
std::unique_ptr<ChildProcess> StandaloneApp::xvfb;
std::unique_ptr<ChildProcess> StandaloneApp::jack;

// Distinct colours in the screenshot's window area, and that area's share of the screen.
struct Shot
{
    int colours = 0;
    bool windowDrawn = false;
};

Shot inspect(const fs::path& png, int x, int y, int w, int h)
{
    Shot shot;
    const auto image = juce::ImageFileFormat::loadFrom(juce::File(png.string()));
    if (!image.isValid())
        return shot;
    std::set<juce::uint32> colours;
    int nonBlack = 0;
    for (int py = y; py < y + h && py < image.getHeight(); py += 2)
        for (int px = x; px < x + w && px < image.getWidth(); px += 2)
        {
            const auto c = image.getPixelAt(px, py);
            colours.insert(c.getARGB());
            nonBlack += c.getBrightness() > 0.05f ? 1 : 0;
        }
    shot.colours = static_cast<int>(colours.size());
    shot.windowDrawn = nonBlack > (w * h / 4) / 2;
    return shot;
}

struct Geometry
{
    int x = 0, y = 0, w = 0, h = 0;
};

Geometry geometryOf(const std::string& id)
{
    Geometry g;
    std::istringstream in(output({"xdotool", "getwindowgeometry", "--shell", id}));
    std::string line;
    while (std::getline(in, line))
    {
        const auto eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        const auto key = line.substr(0, eq);
        const int value = std::atoi(line.c_str() + eq + 1);
        if (key == "X")
            g.x = value;
        else if (key == "Y")
            g.y = value;
        else if (key == "WIDTH")
            g.w = value;
        else if (key == "HEIGHT")
            g.h = value;
    }
    return g;
}

TEST_F(StandaloneApp, StartsPlaysAndQuitsOnSigtermSavingItsState)
{
    juce::ValueTree state("LumbraneVeltor");
    state.setProperty("streamName", "Restored Name", nullptr);
    state.setProperty("bitrate", 160000, nullptr);
    writeState(state);

    auto app = start();
    std::string id;
    ASSERT_TRUE(waitUntil([&] { return !(id = windowId()).empty(); }, 30s)) << "no window appeared";
    // The app's ports, connected to the dummy device's.
    std::string ports;
    ASSERT_TRUE(waitUntil(
        [&] {
            ports = output({"jack_lsp", "-c"});
            return ports.find("system:playback_1\n   ") != std::string::npos &&
                   ports.find("system:capture_1\n   ") != std::string::npos;
        },
        20s))
        << ports;

    std::this_thread::sleep_for(1s);
    const auto png = fs::path(LUMBRANE_ARTEFACT_DIR) / "standalone-window.png";
    fs::create_directories(png.parent_path());
    ASSERT_EQ(lumbrane::test::runCommand({"import", "-window", "root", png.string()}, 20s), 0);
    const auto g = geometryOf(id);
    ASSERT_GT(g.w, 100);
    ASSERT_GT(g.h, 50);
    const auto shot = inspect(png, g.x, g.y, g.w, g.h);
    EXPECT_TRUE(shot.windowDrawn);
    EXPECT_GT(shot.colours, 8) << "the window looks blank";

    ASSERT_EQ(::kill(app->pid(), SIGTERM), 0);
    const auto status = app->waitForExit(20s);
    ASSERT_TRUE(status.has_value()) << "the app did not quit on SIGTERM";
    EXPECT_EQ(*status, 0);
    const auto saved = savedState();
    ASSERT_TRUE(saved.isValid());
    EXPECT_EQ(saved["streamName"].toString(), "Restored Name");
    EXPECT_EQ(static_cast<int>(saved["bitrate"]), 160000);
}

TEST_F(StandaloneApp, ClosingTheWindowQuitsAndStartingAgainRestores)
{
    juce::ValueTree state("LumbraneVeltor");
    state.setProperty("roomCode", "apple banana cherry", nullptr);
    writeState(state);

    auto app = start();
    std::string id;
    ASSERT_TRUE(waitUntil([&] { return !(id = windowId()).empty(); }, 30s));
    std::this_thread::sleep_for(1500ms);
    const auto g = geometryOf(id);
    // The close button sits at the right end of the app's own title bar.
    ASSERT_EQ(lumbrane::test::runCommand({"xdotool", "mousemove", std::to_string(g.x + g.w - 19),
                                          std::to_string(g.y + 16), "click", "1"},
                                         5s),
              0);
    const auto status = app->waitForExit(20s);
    ASSERT_TRUE(status.has_value()) << "the app did not quit from its close button";
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(savedState()["roomCode"].toString(), "apple banana cherry");

    // Once more: the state comes back and is saved again.
    auto second = start();
    ASSERT_TRUE(waitUntil([&] { return !windowId().empty(); }, 30s));
    ::kill(second->pid(), SIGTERM);
    ASSERT_TRUE(second->waitForExit(20s).has_value());
    EXPECT_EQ(savedState()["roomCode"].toString(), "apple banana cherry");
}

}  // namespace
