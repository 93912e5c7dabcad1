#pragma once

#include <atomic>
#include <thread>

namespace lumbrane {

// Standalone app only: SIGTERM, SIGINT and SIGHUP ask the app to quit the way closing its
// window does, so the plug-in state and the device set-up are saved. The handler only writes
// a byte to a pipe; a thread of its own hands the request to the message thread.
class QuitOnSignal
{
public:
    QuitOnSignal();
    ~QuitOnSignal();
    QuitOnSignal(const QuitOnSignal&) = delete;
    QuitOnSignal& operator=(const QuitOnSignal&) = delete;

private:
    void watch();

    int pipeEnds[2] = {-1, -1};
    std::atomic<bool> stopping{false};
    std::thread watcher;
};

}  // namespace lumbrane
