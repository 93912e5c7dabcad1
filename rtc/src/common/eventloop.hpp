#pragma once

#include <atomic>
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

    // Work that a producer thread hands to the loop thread without allocating or locking. The
    // producer calls claim(); when it returns true it makes sure the object stays alive (its
    // own reference, say) and calls EventLoop::queue(). The loop thread calls runPending(),
    // which calls served() once it has taken that reference; from then on claim() is true
    // again. So at most one wake-up goes out per batch of work.
    class Pending
    {
    public:
        virtual ~Pending() = default;
        virtual void runPending() = 0;

    protected:
        bool claim() { return !queued_.exchange(true, std::memory_order_acq_rel); }
        void served() { queued_.exchange(false, std::memory_order_acq_rel); }

    private:
        friend class EventLoop;
        std::atomic<bool> queued_{false};
        Pending* next_ = nullptr;
    };

    // Any thread; lock-free; only after the object's claim() returned true.
    void queue(Pending& pending);

    // One-shot timer on the loop thread; cancel() before it fires drops it.
    TimerId schedule(std::chrono::milliseconds delay, Task task);
    void cancel(TimerId id);

private:
    EventLoop();
    void run();
    void runWoken();

public:
    // The wake-up descriptor's GLib callback.
    static int wokenReady(int fd, unsigned condition, void* data);

private:

    GMainContext* context_ = nullptr;
    std::thread thread_;
    std::thread::id threadId_;
    int wakeFd_ = -1;
    std::atomic<Pending*> woken_{nullptr};
};

}  // namespace rtc::impl
