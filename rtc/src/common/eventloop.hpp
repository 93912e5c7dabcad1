#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

typedef struct _GMainContext GMainContext;

namespace rtc::impl {

// The library's network thread: one GLib main context that runs ICE, DTLS, SCTP and SRTP for
// every connection. Transports live on it and are touched only from it, so they need no locks.
class EventLoop
{
public:
    using Task = std::function<void()>;
    using TimerId = std::uint64_t;

    // Started on first use, never destroyed (connections may close during process exit).
    static EventLoop& instance();

    GMainContext* context() const { return context_; }
    bool isLoopThread() const { return std::this_thread::get_id() == threadId_; }

    // Runs `task` on the loop thread after everything posted before it.
    void post(Task task);
    // Runs `task` on the loop thread, inline when already there; waits for it otherwise.
    void invokeSync(const Task& task);

    // One-shot timer on the loop thread; cancel() before it fires drops it.
    TimerId schedule(std::chrono::milliseconds delay, Task task);
    void cancel(TimerId id);

private:
    EventLoop();
    void run();

    GMainContext* context_ = nullptr;
    std::thread thread_;
    std::thread::id threadId_;
};

}  // namespace rtc::impl
