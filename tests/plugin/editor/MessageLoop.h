#pragma once

#include <juce_events/juce_events.h>

#include <chrono>
#include <functional>
#include <thread>

namespace juce {
// The framework's own step of its message loop (the modal loops that would offer a timed run
// are compiled out): dispatches what is pending, false when nothing was.
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
}

namespace editortest {

using namespace std::chrono_literals;

// Runs the message loop (timers, repaints, async calls, X events) for `duration`.
inline void pump(std::chrono::milliseconds duration)
{
    const auto deadline = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < deadline)
        if (!juce::dispatchNextMessageOnSystemQueue(true))
            std::this_thread::sleep_for(1ms);
}

// Runs the message loop until `done` holds or `timeout` passed; true when it held.
inline bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 15s)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done())
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        pump(5ms);
    }
    return true;
}

}  // namespace editortest
