#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "common/threadpool.hpp"

namespace rtc::impl {

// Runs tasks one at a time, in the order they were posted, on the shared callback pool (never
// inside post()). User callbacks go through one of these so the network thread never waits on
// user code; each connection has its own, so they keep their order and never overlap.
class SerialQueue
{
public:
    using Task = std::function<void()>;
    using Dispatch = std::function<void(Task)>;

    SerialQueue();
    // Runs what is still queued, waiting for it; from inside one of its own tasks it leaves
    // the rest to the worker running it instead.
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void post(Task task);

    // A dispatch function that keeps `queue` alive while anything holds it.
    static Dispatch dispatcher(std::shared_ptr<SerialQueue> queue);

private:
    // Tasks of one queue; scheduled on the pool as one job while any are waiting.
    struct State final : ThreadPool::Job, std::enable_shared_from_this<State>
    {
        void run() override;

        std::mutex mutex;
        std::condition_variable drained;
        std::deque<Task> tasks;
        bool scheduled = false;
        bool stopping = false;
        std::thread::id runner;
    };

    std::shared_ptr<State> state_;
};

}  // namespace rtc::impl
