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

TEST(CallbackSlot, ReplacedFromInsideItselfLivesUntilItsRunReturns)
{
    CallbackSlot<> slot;
    auto capture = std::make_shared<int>(7);
    std::weak_ptr<int> watch = capture;
    int runs = 0;
    bool aliveAfterSet = false;
    slot.set([&, capture] {
        slot.set([&] { runs += 100; });
        aliveAfterSet = !watch.expired();
        runs += *capture;
    });
    capture.reset();
    EXPECT_TRUE(slot.call());
    EXPECT_TRUE(aliveAfterSet);
    EXPECT_TRUE(watch.expired()) << "freed once its run returned";
    EXPECT_TRUE(slot.call());
    EXPECT_EQ(runs, 107);
}

// Runs never lock, so each set must still see every run of the old callback finish before it
// frees that callback's captures.
TEST(CallbackSlot, SetWhileAnotherThreadKeepsCalling)
{
    CallbackSlot<int> slot;
    std::atomic<bool> stop{false};
    std::atomic<long> calls{0};
    std::thread caller([&] {
        for (long i = 0; i < 5'000'000 && !stop.load(); ++i)
            if (slot.call(1))
                calls.fetch_add(1);
    });
    // Under load the caller may not run at all in 300 rounds; go on, bounded, until it has.
    for (int round = 0; round < 300 || (calls.load() == 0 && round < 200'000); ++round)
    {
        auto state = std::make_shared<std::atomic<int>>(0);
        std::weak_ptr<std::atomic<int>> watch = state;
        slot.set([state](int n) { state->fetch_add(n); });
        std::this_thread::yield();
        slot.set(nullptr);
        EXPECT_EQ(watch.use_count(), 1) << "only this round's own reference is left";
        state.reset();
        ASSERT_TRUE(watch.expired());
    }
    stop = true;
    caller.join();
    EXPECT_GT(calls.load(), 0);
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
