#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "common/serialqueue.hpp"

namespace rtc::impl {
namespace {

using namespace std::chrono_literals;

// Set on a thread while it is inside post(); a task that sees it set ran inside the post.
thread_local bool insidePost = false;

// Pushes and pops in a seeded random mix against a plain queue: order survives the ring
// wrapping, growing while wrapped, and letting a large backlog go.
TEST(TaskRing, KeepsPostedOrderThroughWrapGrowthAndRelease)
{
    TaskRing ring;
    std::deque<int> expected;
    std::vector<int> ran;
    std::mt19937 random(7);
    int next = 0;
    size_t largest = 0;
    for (int step = 0; step < 20000; ++step)
    {
        // Phases that mostly push, then mostly pop, so the backlog rises past 1024 and drains.
        const bool filling = (step / 2500) % 2 == 0;
        const bool push = expected.empty() || random() % 8 < (filling ? 6u : 2u);
        if (push)
        {
            const int value = next++;
            ring.push([&ran, value] { ran.push_back(value); });
            expected.push_back(value);
        }
        else
        {
            ring.pop()();
            ASSERT_EQ(ran.back(), expected.front());
            expected.pop_front();
        }
        ASSERT_EQ(ring.size(), expected.size());
        largest = std::max(largest, ring.capacity());
    }
    while (!ring.empty())
    {
        ring.pop()();
        ASSERT_EQ(ran.back(), expected.front());
        expected.pop_front();
    }
    EXPECT_GT(largest, 1024u);
    EXPECT_EQ(ring.capacity(), 0u);  // a backlog that large is not kept once drained
}

TEST(SerialQueue, RunsTasksInPostedOrderOneAtATimeNeverInsidePost)
{
    std::vector<int> order;
    std::atomic<int> concurrent{0};
    bool overlapped = false;
    bool ranInsidePost = false;
    {
        SerialQueue queue;
        std::vector<std::thread> posters;
        // Several posters, each with its own increasing sequence.
        for (int p = 0; p < 4; ++p)
            posters.emplace_back([&, p] {
                for (int i = 0; i < 200; ++i)
                {
                    insidePost = true;
                    queue.post([&, p, i] {
                        overlapped = overlapped || ++concurrent > 1;
                        ranInsidePost = ranInsidePost || insidePost;
                        order.push_back(p * 1000 + i);
                        --concurrent;
                    });
                    insidePost = false;
                }
            });
        for (auto& t : posters)
            t.join();
    }  // the destructor runs what is left
    ASSERT_EQ(order.size(), 800u);
    EXPECT_FALSE(overlapped);
    EXPECT_FALSE(ranInsidePost);
    int last[4] = {-1, -1, -1, -1};
    for (int value : order)
    {
        EXPECT_GT(value % 1000, last[value / 1000]);
        last[value / 1000] = value % 1000;
    }
}

TEST(SerialQueue, ATaskThatThrowsDoesNotStopTheQueue)
{
    std::promise<void> done;
    SerialQueue queue;
    queue.post([] { throw std::runtime_error("boom"); });
    queue.post([] { throw 5; });
    queue.post([&] { done.set_value(); });
    EXPECT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
}

TEST(SerialQueue, LastReferenceDroppedInsideItsOwnTaskIsSafe)
{
    auto queue = std::make_shared<SerialQueue>();
    std::weak_ptr<SerialQueue> watch = queue;
    SerialQueue* raw = queue.get();
    std::promise<void> ran;
    // The task holds the only reference, so the queue is destroyed on its own worker,
    // possibly while post() is still returning.
    raw->post([keep = std::move(queue), &ran]() mutable {
        keep.reset();
        ran.set_value();
    });
    ASSERT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
    for (int i = 0; i < 500 && !watch.expired(); ++i)
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(watch.expired());
}

TEST(SerialQueue, ManyQueuesShareAFewThreads)
{
    // One queue a connection: two dozen of them must not mean two dozen threads.
    constexpr int kQueues = 24;
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::atomic<int> ran{0};
    {
        std::vector<std::unique_ptr<SerialQueue>> queues;
        for (int q = 0; q < kQueues; ++q)
            queues.push_back(std::make_unique<SerialQueue>());
        for (int round = 0; round < 20; ++round)
            for (auto& queue : queues)
                queue->post([&] {
                    std::lock_guard lock(mutex);
                    threads.insert(std::this_thread::get_id());
                    ++ran;
                });
    }
    EXPECT_EQ(ran.load(), kQueues * 20);
    EXPECT_LT(threads.size(), size_t(kQueues));
    EXPECT_LE(ThreadPool::instance().threadCount(), ThreadPool::kMaxThreads);
}

TEST(SerialQueue, ABlockedQueueDoesNotHoldUpTheOthers)
{
    // Each task waits until all have started: only extra workers can let that happen.
    constexpr int kQueues = 20;
    std::mutex mutex;
    std::condition_variable changed;
    int started = 0;
    std::atomic<int> finished{0};
    std::vector<std::unique_ptr<SerialQueue>> queues;
    for (int q = 0; q < kQueues; ++q)
    {
        queues.push_back(std::make_unique<SerialQueue>());
        queues.back()->post([&] {
            std::unique_lock lock(mutex);
            ++started;
            changed.notify_all();
            if (changed.wait_for(lock, 10s, [&] { return started == kQueues; }))
                ++finished;
        });
    }
    queues.clear();
    EXPECT_EQ(finished.load(), kQueues);
}

TEST(SerialQueue, DestroyedFromAnotherQueuesTaskWaitsForItsOwnTasks)
{
    auto first = std::make_unique<SerialQueue>();
    SerialQueue second;
    std::atomic<bool> firstDone{false};
    std::promise<bool> seen;
    first->post([&] {
        std::this_thread::sleep_for(20ms);
        firstDone = true;
    });
    second.post([&] {
        first.reset();
        seen.set_value(firstDone.load());
    });
    auto result = seen.get_future();
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(result.get());
}

}  // namespace
}  // namespace rtc::impl
