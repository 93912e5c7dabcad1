#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace rtc::impl {

// Runs tasks one at a time, in the order they were posted, on a worker thread of its own.
// User callbacks go through one of these so the network thread never waits on user code.
class SerialQueue
{
public:
    using Task = std::function<void()>;
    using Dispatch = std::function<void(Task)>;

    SerialQueue();
    // Runs what is still queued, then joins; from inside one of its own tasks it lets the
    // worker finish on its own instead.
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void post(Task task);

    // A dispatch function that keeps `queue` alive while anything holds it.
    static Dispatch dispatcher(std::shared_ptr<SerialQueue> queue);

private:
    struct State
    {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<Task> tasks;
        bool stopping = false;
    };

    static void run(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state_;
    std::thread worker_;
};

}  // namespace rtc::impl
