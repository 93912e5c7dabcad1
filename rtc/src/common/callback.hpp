#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "common/logging.hpp"

namespace rtc::impl {

// The callback runs in progress on this thread, innermost first: a slot set from inside its
// own callback must not wait for that run.
struct CallbackRun
{
    const void* holder;
    CallbackRun* outer;
};
inline thread_local CallbackRun* innermostCallbackRun = nullptr;

// One user callback. Setting or resetting it waits until a run of the old one on another
// thread has returned, so a caller can free what the old one captured; from inside the
// callback itself it does not wait (the running copy stays alive until it returns). A run
// takes no lock: it is made for every received packet and message.
template <typename... Args>
class CallbackSlot
{
public:
    using Function = std::function<void(Args...)>;

    CallbackSlot() = default;
    ~CallbackSlot() { delete current_.load(); }
    CallbackSlot(const CallbackSlot&) = delete;
    CallbackSlot& operator=(const CallbackSlot&) = delete;

    void set(Function function)
    {
        Holder* next = function ? new Holder{std::move(function)} : nullptr;
        std::unique_lock lock(mutex_);
        Holder* previous = current_.exchange(next);
        if (!previous)
            return;
        // A run that found `previous` has counted itself in once no run is between its two steps.
        while (acquiring_.load() != 0)
            std::this_thread::yield();
        const int own = runsHere(previous);
        waiters_.fetch_add(1);
        idle_.wait(lock, [&] { return previous->users.load() <= own; });
        waiters_.fetch_sub(1);
        if (own > 0)
            // The innermost run of it on this thread frees it as it returns.
            previous->retired.store(true);
        lock.unlock();
        // A run that has just counted itself out may still be looking at this slot.
        while (releasing_.load() != 0)
            std::this_thread::yield();
        // Outside the lock: what it captured may be freed here.
        if (own == 0)
            delete previous;
    }

    void reset() { set(nullptr); }

    explicit operator bool() const { return current_.load() != nullptr; }

    // Runs the callback if one is set; returns whether one ran. Exceptions are logged.
    bool call(Args... args) const
    {
        acquiring_.fetch_add(1);
        Holder* holder = current_.load();
        if (holder)
            holder->users.fetch_add(1);
        acquiring_.fetch_sub(1);
        if (!holder)
            return false;
        CallbackRun run{holder, innermostCallbackRun};
        innermostCallbackRun = &run;
        try
        {
            // Moved in: a received message reaches the user without another copy.
            holder->function(std::move(args)...);
        }
        catch (const std::exception& e)
        {
            RTC_LOG_ERROR << "user callback threw: " << e.what();
        }
        catch (...)
        {
            RTC_LOG_ERROR << "user callback threw";
        }
        innermostCallbackRun = run.outer;
        release(holder);
        return true;
    }

private:
    struct Holder
    {
        Function function;
        std::atomic<int> users{0};
        std::atomic<bool> retired{false};
    };

    static int runsHere(const Holder* holder)
    {
        int runs = 0;
        for (const CallbackRun* run = innermostCallbackRun; run; run = run->outer)
            runs += run->holder == holder;
        return runs;
    }

    void release(Holder* holder) const
    {
        releasing_.fetch_add(1);
        // Read first: once this run has counted itself out, a set on another thread may free
        // the holder. Only runs on the setter's own thread, after that set, see it retired.
        const bool retired = holder->retired.load();
        if (holder->users.fetch_sub(1) == 1 && retired)
            delete holder;
        else if (waiters_.load() > 0)
        {
            std::lock_guard lock(mutex_);
            idle_.notify_all();
        }
        releasing_.fetch_sub(1);
    }

    std::atomic<Holder*> current_{nullptr};
    // Runs between finding the current holder and counting themselves in as its users.
    mutable std::atomic<int> acquiring_{0};
    // Runs between counting themselves out and their last look at this slot.
    mutable std::atomic<int> releasing_{0};
    mutable std::atomic<int> waiters_{0};
    mutable std::mutex mutex_;
    mutable std::condition_variable idle_;
};

}  // namespace rtc::impl
