#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <X11/Xlib.h>
#include <signal.h>
#include <unistd.h>

#include "support/ChildProcess.h"

// The editor's tests run on an X server of their own (Xvfb), so windows, focus and the
// desktop behave as a user's would, with the framework's message manager set up.
namespace {

using namespace std::chrono_literals;
using lumbrane::test::ChildProcess;

bool onlyListing(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--gtest_list_tests") == 0)
            return true;
    return false;
}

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
        auto xvfb = std::make_unique<ChildProcess>(std::vector<std::string>{
            "Xvfb", display, "-screen", "0", "1280x1400x24", "-nolisten", "tcp", "-noreset"});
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

// The server must not outlive a run that ends early (an X error exits, a crash kills).
volatile pid_t serverPid = -1;

void endServer()
{
    if (serverPid > 0)
        ::kill(serverPid, SIGTERM);
}

void endServerAndDie(int signal)
{
    endServer();
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

// A bare server knows only the predefined atoms, and the framework looks up the window
// manager's without creating them: a window would be given property 0. A user's desktop has
// them, so they are made here once, before the framework connects.
bool internWindowManagerAtoms()
{
    ::Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return false;
    for (const char* name : {"WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "_NET_WM_PING", "WM_CHANGE_STATE",
                             "WM_STATE", "_NET_WM_WINDOW_TYPE", "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN",
                             "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_STATE_FULLSCREEN"})
        XInternAtom(display, name, False);
    XSync(display, False);
    XCloseDisplay(display);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (onlyListing(argc, argv))
        return RUN_ALL_TESTS();

    auto xvfb = startDisplay();
    if (xvfb == nullptr || !internWindowManagerAtoms())
    {
        std::fprintf(stderr, "editor tests: Xvfb did not start\n");
        return 1;
    }
    serverPid = xvfb->pid();
    std::atexit(endServer);
    for (int signal : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGTERM, SIGINT})
        ::signal(signal, endServerAndDie);

    int result = 0;
    {
        juce::ScopedJuceInitialiser_GUI framework;
        result = RUN_ALL_TESTS();
    }
    // Asked to end, Xvfb removes its lock file.
    if (::kill(xvfb->pid(), SIGTERM) == 0)
        xvfb->waitForExit(10s);
    serverPid = -1;
    return result;
}
