#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "common/serialqueue.hpp"

namespace rtc::impl {
namespace {

using namespace std::chrono_literals;

TEST(SerialQueue, RunsTasksInPostedOrderOnOneOtherThread)
{
    std::vector<int> order;
    std::set<std::thread::id> threads;
    std::atomic<int> concurrent{0};
    bool overlapped = false;
    {
        SerialQueue queue;
        std::vector<std::thread> posters;
        // Several posters, each with its own increasing sequence.
        for (int p = 0; p < 4; ++p)
            posters.emplace_back([&, p] {
                for (int i = 0; i < 200; ++i)
                    queue.post([&, p, i] {
                        overlapped = overlapped || ++concurrent > 1;
                        order.push_back(p * 1000 + i);
                        threads.insert(std::this_thread::get_id());
                        --concurrent;
                    });
            });
        for (auto& t : posters)
            t.join();
    }  // the destructor runs what is left
    ASSERT_EQ(order.size(), 800u);
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(threads.size(), 1u);
    EXPECT_NE(*threads.begin(), std::this_thread::get_id());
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

}  // namespace
}  // namespace rtc::impl
