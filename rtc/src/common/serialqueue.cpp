#include "common/serialqueue.hpp"

#include <algorithm>
#include <utility>

#include "common/logging.hpp"

namespace rtc::impl {
namespace {

// Tasks one queue runs before it lets the others have the worker.
constexpr int kBatch = 64;
constexpr size_t kInitialSlots = 16;
// A drained ring larger than this goes back to nothing.
constexpr size_t kKeptSlots = 1024;

}  // namespace

void TaskRing::push(Task task)
{
    if (count_ == slots_.size())
    {
        std::vector<Task> grown(std::max(kInitialSlots, 2 * slots_.size()));
        for (size_t i = 0; i < count_; ++i)
            grown[i] = std::move(slots_[(head_ + i) % slots_.size()]);
        slots_ = std::move(grown);
        head_ = 0;
    }
    slots_[(head_ + count_) % slots_.size()] = std::move(task);
    ++count_;
}

TaskRing::Task TaskRing::pop()
{
    Task task = std::move(slots_[head_]);
    slots_[head_] = nullptr;
    head_ = (head_ + 1) % slots_.size();
    if (--count_ == 0 && slots_.size() > kKeptSlots)
    {
        slots_ = {};
        head_ = 0;
    }
    return task;
}

SerialQueue::SerialQueue() : state_(std::make_shared<State>()) {}

SerialQueue::~SerialQueue()
{
    std::unique_lock lock(state_->mutex);
    state_->stopping = true;
    if (state_->runner == std::this_thread::get_id())
        return;
    state_->drained.wait(lock, [&] { return !state_->scheduled; });
}

void SerialQueue::post(Task task)
{
    // The task may drop the last reference to this queue before post() returns.
    const auto state = state_;
    bool schedule = false;
    {
        std::lock_guard lock(state->mutex);
        if (state->stopping)
            return;
        state->tasks.push(std::move(task));
        schedule = !std::exchange(state->scheduled, true);
    }
    if (schedule)
        ThreadPool::instance().enqueue(state);
}

SerialQueue::Dispatch SerialQueue::dispatcher(std::shared_ptr<SerialQueue> queue)
{
    return [queue = std::move(queue)](Task task) { queue->post(std::move(task)); };
}

void SerialQueue::State::run()
{
    std::unique_lock lock(mutex);
    runner = std::this_thread::get_id();
    for (int i = 0; i < kBatch && !tasks.empty(); ++i)
    {
        Task task = tasks.pop();
        lock.unlock();
        try
        {
            task();
        }
        catch (const std::exception& e)
        {
            RTC_LOG_ERROR << "callback task threw: " << e.what();
        }
        catch (...)
        {
            RTC_LOG_ERROR << "callback task threw";
        }
        task = nullptr;
        lock.lock();
    }
    runner = std::thread::id();
    if (!tasks.empty())
    {
        // Still scheduled: back to the end of the pool's line.
        lock.unlock();
        ThreadPool::instance().enqueue(shared_from_this());
        return;
    }
    scheduled = false;
    lock.unlock();
    drained.notify_all();
}

}  // namespace rtc::impl
