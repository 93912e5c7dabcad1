#include "common/serialqueue.hpp"

#include <pthread.h>

#include "common/logging.hpp"

namespace rtc::impl {

SerialQueue::SerialQueue() : state_(std::make_shared<State>())
{
    worker_ = std::thread([state = state_] {
        pthread_setname_np(pthread_self(), "rtc-cb");
        run(state);
    });
}

SerialQueue::~SerialQueue()
{
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notify_all();
    if (worker_.get_id() == std::this_thread::get_id())
        worker_.detach();
    else
        worker_.join();
}

void SerialQueue::post(Task task)
{
    // The task may drop the last reference to this queue before post() returns.
    const auto state = state_;
    {
        std::lock_guard lock(state->mutex);
        if (state->stopping)
            return;
        state->tasks.push_back(std::move(task));
    }
    state->wake.notify_one();
}

SerialQueue::Dispatch SerialQueue::dispatcher(std::shared_ptr<SerialQueue> queue)
{
    return [queue = std::move(queue)](Task task) { queue->post(std::move(task)); };
}

void SerialQueue::run(const std::shared_ptr<State>& state)
{
    std::unique_lock lock(state->mutex);
    for (;;)
    {
        state->wake.wait(lock, [&] { return state->stopping || !state->tasks.empty(); });
        if (state->tasks.empty())
            return;
        Task task = std::move(state->tasks.front());
        state->tasks.pop_front();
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
}

}  // namespace rtc::impl
