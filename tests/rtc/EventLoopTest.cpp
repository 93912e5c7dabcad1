#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <vector>

#include "common/callback.hpp"
#include "common/eventloop.hpp"

namespace rtc::impl {
namespace {

using namespace std::chrono_literals;

TEST(EventLoop, PostRunsInOrderOnLoopThread)
{
    auto& loop = EventLoop::instance();
    std::vector<int> order;
    std::promise<void> done;
    for (int i = 0; i < 50; ++i)
        loop.post([&, i] {
            EXPECT_TRUE(loop.isLoopThread());
            order.push_back(i);
            if (i == 49)
                done.set_value();
        });
    ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(order[i], i);
    EXPECT_FALSE(loop.isLoopThread());
}

TEST(EventLoop, TimersFireUnlessCancelled)
{
    auto& loop = EventLoop::instance();
    std::atomic<int> fired{0};
    auto cancelled = loop.schedule(20ms, [&] { fired += 100; });
    loop.schedule(30ms, [&] { fired += 1; });
    loop.cancel(cancelled);
    loop.cancel(cancelled);  // twice is harmless
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(fired.load(), 1);
}

TEST(EventLoop, InvokeSyncInlineOnLoopThreadAndWaitsElsewhere)
{
    auto& loop = EventLoop::instance();
    int value = 0;
    loop.invokeSync([&] {
        loop.invokeSync([&] { value = 1; });  // nested: would deadlock if it posted
        value += 1;
    });
    EXPECT_EQ(value, 2);
    EXPECT_THROW(loop.invokeSync([] { throw std::runtime_error("x"); }), std::runtime_error);
}

TEST(CallbackSlot, ResetWaitsForRunOnAnotherThread)
{
    CallbackSlot<int> slot;
    std::atomic<bool> entered{false}, finished{false};
    slot.set([&](int) {
        entered = true;
        std::this_thread::sleep_for(100ms);
        finished = true;
    });
    std::thread runner([&] { slot.call(1); });
    while (!entered)
        std::this_thread::yield();
    slot.reset();
    EXPECT_TRUE(finished.load());
    EXPECT_FALSE(slot.call(2));
    runner.join();
}

TEST(CallbackSlot, ResetFromInsideItselfDoesNotDeadlock)
{
    CallbackSlot<> slot;
    int runs = 0;
    auto keepAlive = std::make_shared<int>(5);
    slot.set([&, keepAlive] {
        slot.reset();
        runs += *keepAlive;  // the capture is still alive after the reset
    });
    EXPECT_TRUE(slot.call());
    EXPECT_FALSE(slot.call());
    EXPECT_EQ(runs, 5);
}

TEST(CallbackSlot, ExceptionsAreContained)
{
    CallbackSlot<> slot;
    slot.set([] { throw std::runtime_error("boom"); });
    EXPECT_TRUE(slot.call());
    slot.reset();  // not stuck on a run that threw
}

}  // namespace
}  // namespace rtc::impl
