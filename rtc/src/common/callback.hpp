#pragma once

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "common/logging.hpp"

namespace rtc::impl {

// One user callback. Setting or resetting it waits until a run of the old one on another
// thread has returned, so a caller can free what the old one captured; from inside the
// callback itself it does not wait (the running copy stays alive until it returns).
template <typename... Args>
class CallbackSlot
{
public:
    using Function = std::function<void(Args...)>;

    CallbackSlot() = default;
    CallbackSlot(const CallbackSlot&) = delete;
    CallbackSlot& operator=(const CallbackSlot&) = delete;

    void set(Function function)
    {
        std::shared_ptr<const Function> next;
        if (function)
            next = std::make_shared<const Function>(std::move(function));
        std::shared_ptr<const Function> previous;
        {
            std::unique_lock lock(mutex_);
            const auto self = std::this_thread::get_id();
            idle_.wait(lock, [&] {
                return std::all_of(running_.begin(), running_.end(),
                                   [&](std::thread::id id) { return id == self; });
            });
            previous = std::exchange(function_, std::move(next));
        }
        // `previous` is released here, outside the lock.
    }

    void reset() { set(nullptr); }

    explicit operator bool() const
    {
        std::lock_guard lock(mutex_);
        return function_ != nullptr;
    }

    // Runs the callback if one is set; returns whether one ran. Exceptions are logged.
    bool call(Args... args) const
    {
        std::shared_ptr<const Function> function;
        const auto self = std::this_thread::get_id();
        {
            std::lock_guard lock(mutex_);
            if (!function_)
                return false;
            function = function_;
            running_.push_back(self);
        }
        try
        {
            // Moved in: a received message reaches the user without another copy.
            (*function)(std::move(args)...);
        }
        catch (const std::exception& e)
        {
            RTC_LOG_ERROR << "user callback threw: " << e.what();
        }
        catch (...)
        {
            RTC_LOG_ERROR << "user callback threw";
        }
        {
            std::lock_guard lock(mutex_);
            running_.erase(std::find(running_.begin(), running_.end(), self));
            function.reset();
        }
        idle_.notify_all();
        return true;
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable idle_;
    std::shared_ptr<const Function> function_;
    mutable std::vector<std::thread::id> running_;
};

}  // namespace rtc::impl
