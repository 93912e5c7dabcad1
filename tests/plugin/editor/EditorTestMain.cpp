#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <unistd.h>

#include "plugin/editor/WindowManagerAtoms.h"
#include "support/ChildProcess.h"

// The editor's tests run on an X server of their own (Xvfb), so windows, focus and the
// desktop behave as a user's would, with the framework's message manager set up.
namespace {

using namespace std::chrono_literals;
using lumbrane::test::ChildProcess;

// Starts Xvfb on the first free display from a number of this process's own, so parallel
// test processes do not meet; DISPLAY names it afterwards.
std::unique_ptr<ChildProcess> startDisplay()
{
    int number = 200 + (::getpid() % 4000);
    for (int attempt = 0; attempt < 20; ++attempt, ++number)
    {
        if (std::filesystem::exists("/tmp/.X" + std::to_string(number) + "-lock"))
            continue;
        const std::string display = ":" + std::to_string(number);
        // Under a shell that ends the server once its input closes, as it does however this
        // process ends (a background job's own input would be empty, hence fd 3).
        auto xvfb = std::make_unique<ChildProcess>(std::vector<std::string>{
            "bash", "-c", "exec 3<&0; Xvfb \"$@\" & server=$!; (read -r _ <&3; kill $server) & wait $server", "xvfb", display,
            "-screen", "0", "1280x1400x24", "-nolisten", "tcp", "-noreset"});
        ::setenv("DISPLAY", display.c_str(), 1);
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline)
        {
            if (xvfb->waitForExit(0ms))
                break;  // the number was taken after all
            if (lumbrane::test::runCommand({"xdpyinfo"}, 5s) == 0)
                return xvfb;
            std::this_thread::sleep_for(20ms);
        }
    }
    return nullptr;
}

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (::testing::GTEST_FLAG(list_tests))
        return RUN_ALL_TESTS();

    auto xvfb = startDisplay();
    if (xvfb == nullptr)
    {
        std::fprintf(stderr, "editor tests: Xvfb did not start\n");
        return 1;
    }
    int result = 0;
    {
        editortest::WindowManagerAtoms atoms;
        juce::ScopedJuceInitialiser_GUI framework;
        result = RUN_ALL_TESTS();
    }
    // Asked to end, Xvfb removes its lock file.
    xvfb->closeInput();
    xvfb->waitForExit(10s);
    return result;
}
