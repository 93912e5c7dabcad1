#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

namespace rtc::impl {

// The threads that run user callbacks for every connection. A few workers serve all serial
// queues; when every worker is busy (a callback that blocks, say) and work has waited a
// moment, another is started, so one connection's slow callback never holds up the others.
// Workers above the base number end after a while without work. Never destroyed.
class ThreadPool
{
public:
    class Job
    {
    public:
        virtual ~Job() = default;
        virtual void run() = 0;
    };

    static ThreadPool& instance();

    // Any thread. The job runs once on a worker, never inside this call.
    void enqueue(std::shared_ptr<Job> job);

    // Workers now alive (for tests and benchmarks).
    int threadCount() const;

    static constexpr auto kStallBeforeNewWorker = std::chrono::milliseconds(25);
    static constexpr auto kIdleBeforeExit = std::chrono::seconds(10);
    static constexpr int kMaxThreads = 128;

private:
    using Clock = std::chrono::steady_clock;
    struct Queued
    {
        std::shared_ptr<Job> job;
        Clock::time_point since;
    };

    ThreadPool();
    void spawn();
    void work();
    void supervise();

    const int baseThreads_;
    mutable std::mutex mutex_;
    std::condition_variable workAvailable_;
    std::condition_variable stalled_;
    std::deque<Queued> jobs_;
    int threads_ = 0;
    int idle_ = 0;
};

}  // namespace rtc::impl
