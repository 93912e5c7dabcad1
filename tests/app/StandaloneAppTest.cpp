#include <gtest/gtest.h>

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_data_structures/juce_data_structures.h>
#include <juce_graphics/juce_graphics.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "app/AppHarness.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

// The standalone app as a user starts it: a real window on an X server (Xvfb) and a real
// audio device (a JACK server with the dummy driver), driven from outside.

namespace {

using namespace lumbrane::test::app;
using lumbrane::test::TempDir;
using lumbrane::test::waitUntil;
namespace fs = std::filesystem;

class StandaloneApp : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { desktop = std::make_unique<Desktop>(1400, 1200); }
    static void TearDownTestSuite() { desktop.reset(); }

    void SetUp() override { ASSERT_EQ(desktop->failure(), ""); }

    static fs::path artefact(const std::string& name) { return fs::path(LUMBRANE_ARTEFACT_DIR) / name; }

    static std::unique_ptr<Desktop> desktop;
};

std::unique_ptr<Desktop> StandaloneApp::desktop;

TEST_F(StandaloneApp, StartsPlaysAndQuitsOnSigtermSavingItsState)
{
    TempDir home;
    juce::ValueTree state("LumbraneVeltor");
    state.setProperty("streamName", "Restored Name", nullptr);
    state.setProperty("bitrate", 160000, nullptr);
    WrapperSettings settings(home.path());
    ASSERT_TRUE(settings.write(state));

    App app(home.path());
    ASSERT_TRUE(app.waitForWindow()) << "no window appeared";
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
    const auto shot = Screenshot::take(artefact("standalone-window.png"));
    ASSERT_TRUE(shot.valid());
    const auto g = app.frame();
    ASSERT_GT(g.w, 100);
    ASSERT_GT(g.h, 50);
    EXPECT_GT(shot.shareNot(g, juce::Colours::black, 12), 0.5) << "the window was not drawn";
    EXPECT_GT(shot.colours(g), 8) << "the window looks blank";

    const auto status = app.quit();
    ASSERT_TRUE(status.has_value()) << "the app did not quit on SIGTERM";
    EXPECT_EQ(*status, 0);
    const auto saved = settings.state();
    ASSERT_TRUE(saved.isValid());
    EXPECT_EQ(saved["streamName"].toString(), "Restored Name");
    EXPECT_EQ(static_cast<int>(saved["bitrate"]), 160000);
}

TEST_F(StandaloneApp, ClosingTheWindowQuitsAndStartingAgainRestores)
{
    TempDir home;
    juce::ValueTree state("LumbraneVeltor");
    state.setProperty("roomCode", "apple banana cherry", nullptr);
    WrapperSettings settings(home.path());
    ASSERT_TRUE(settings.write(state));

    {
        App app(home.path());
        ASSERT_TRUE(app.waitForWindow());
        std::this_thread::sleep_for(1500ms);
        const auto g = app.frame();
        // The close button sits at the right end of the app's own title bar.
        ASSERT_EQ(lumbrane::test::runCommand({"xdotool", "mousemove", std::to_string(g.x + g.w - 19),
                                              std::to_string(g.y + 16), "click", "1"},
                                             5s),
                  0);
        const auto status = app.process().waitForExit(20s);
        ASSERT_TRUE(status.has_value()) << "the app did not quit from its close button";
        EXPECT_EQ(*status, 0);
        EXPECT_EQ(settings.state()["roomCode"].toString(), "apple banana cherry");
    }

    // Once more: the state comes back and is saved again.
    App second(home.path());
    ASSERT_TRUE(second.waitForWindow());
    ASSERT_TRUE(second.quit().has_value());
    EXPECT_EQ(settings.state()["roomCode"].toString(), "apple banana cherry");
}

}  // namespace
