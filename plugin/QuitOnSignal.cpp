#include "QuitOnSignal.h"

#include <juce_events/juce_events.h>

#if !defined(_WIN32)
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#endif

namespace lumbrane {

#if !defined(_WIN32)

namespace {

std::atomic<int> signalPipe{-1};
constexpr int quitSignals[] = {SIGTERM, SIGINT, SIGHUP};

extern "C" void onQuitSignal(int)
{
    const int fd = signalPipe.load();
    if (fd >= 0)
    {
        const char byte = 1;
        [[maybe_unused]] const auto ignored = ::write(fd, &byte, 1);
    }
}

}  // namespace

QuitOnSignal::QuitOnSignal()
{
    if (::pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    signalPipe.store(pipeEnds[1]);
    struct sigaction action = {};
    action.sa_handler = onQuitSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int s : quitSignals)
        ::sigaction(s, &action, nullptr);
    watcher = std::thread([this] { watch(); });
}

QuitOnSignal::~QuitOnSignal()
{
    if (pipeEnds[0] < 0)
        return;
    for (const int s : quitSignals)
        ::signal(s, SIG_DFL);
    signalPipe.store(-1);
    stopping.store(true);
    if (watcher.joinable())
        watcher.join();
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
}

void QuitOnSignal::watch()
{
    bool asked = false;
    while (!stopping.load())
    {
        pollfd in = {pipeEnds[0], POLLIN, 0};
        if (::poll(&in, 1, 100) <= 0)
            continue;
        char bytes[16];
        while (::read(pipeEnds[0], bytes, sizeof bytes) > 0)
        {
        }
        if (asked)
            continue;
        asked = true;
        juce::MessageManager::callAsync([] {
            if (auto* app = juce::JUCEApplicationBase::getInstance())
                app->systemRequestedQuit();
        });
    }
}

#else

QuitOnSignal::QuitOnSignal() = default;
QuitOnSignal::~QuitOnSignal() = default;
void QuitOnSignal::watch() {}

#endif

}  // namespace lumbrane
