#include "common/threadpool.hpp"

#include <pthread.h>

#include <algorithm>
#include <thread>

#include "common/logging.hpp"

namespace rtc::impl {

ThreadPool& ThreadPool::instance()
{
    static ThreadPool* pool = new ThreadPool;
    return *pool;
}

ThreadPool::ThreadPool() : baseThreads_(std::clamp(int(std::thread::hardware_concurrency()), 2, 8))
{
    std::thread([this] {
        pthread_setname_np(pthread_self(), "rtc-pool");
        supervise();
    }).detach();
}

void ThreadPool::enqueue(std::shared_ptr<Job> job)
{
    std::unique_lock lock(mutex_);
    jobs_.push_back({std::move(job), Clock::now()});
    const bool spareWorker = idle_ >= int(jobs_.size());
    const bool anyIdle = idle_ > 0;
    if (!spareWorker && threads_ < baseThreads_)
        spawn();
    lock.unlock();
    if (anyIdle)
        workAvailable_.notify_one();
    if (!spareWorker)
        stalled_.notify_one();
}

int ThreadPool::threadCount() const
{
    std::lock_guard lock(mutex_);
    return threads_;
}

// With the mutex held.
void ThreadPool::spawn()
{
    ++threads_;
    try
    {
        std::thread([this] {
            pthread_setname_np(pthread_self(), "rtc-cb");
            work();
        }).detach();
    }
    catch (const std::exception& e)
    {
        --threads_;
        RTC_LOG_ERROR << "callback pool: cannot start a worker: " << e.what();
    }
}

void ThreadPool::work()
{
    std::unique_lock lock(mutex_);
    for (;;)
    {
        if (jobs_.empty())
        {
            ++idle_;
            const bool woken = workAvailable_.wait_for(lock, kIdleBeforeExit, [&] { return !jobs_.empty(); });
            --idle_;
            if (!woken && threads_ > baseThreads_)
            {
                --threads_;
                return;
            }
            continue;
        }
        auto job = std::move(jobs_.front().job);
        jobs_.pop_front();
        lock.unlock();
        try
        {
            job->run();
        }
        catch (const std::exception& e)
        {
            RTC_LOG_ERROR << "callback pool job threw: " << e.what();
        }
        catch (...)
        {
            RTC_LOG_ERROR << "callback pool job threw";
        }
        job.reset();
        lock.lock();
    }
}

// Starts a worker when work has waited while none was idle; looks again every stall while
// work waits, and sleeps while nothing does.
void ThreadPool::supervise()
{
    std::unique_lock lock(mutex_);
    for (;;)
    {
        stalled_.wait(lock, [&] { return !jobs_.empty(); });
        const auto waited = Clock::now() - jobs_.front().since;
        if (idle_ == 0 && waited >= kStallBeforeNewWorker && threads_ < kMaxThreads)
            spawn();
        stalled_.wait_for(lock, kStallBeforeNewWorker);
    }
}

}  // namespace rtc::impl
