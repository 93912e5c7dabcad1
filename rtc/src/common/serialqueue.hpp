#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/threadpool.hpp"

namespace rtc::impl {

// Tasks in posted order. Its storage is kept from one task to the next, so steady traffic (a
// task per received packet) allocates nothing; a large backlog's is let go once drained.
class TaskRing
{
public:
    using Task = std::function<void()>;

    bool empty() const { return count_ == 0; }
    size_t size() const { return count_; }
    size_t capacity() const { return slots_.size(); }
    void push(Task task);
    // The oldest task; the ring must not be empty.
    Task pop();

private:
    std::vector<Task> slots_;
    size_t head_ = 0;
    size_t count_ = 0;
};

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
        TaskRing tasks;
        bool scheduled = false;
        bool stopping = false;
        std::thread::id runner;
    };

    std::shared_ptr<State> state_;
};

}  // namespace rtc::impl
