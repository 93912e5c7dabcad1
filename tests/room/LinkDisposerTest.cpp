#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "room/LinkDisposer.h"

namespace lumbrane {
namespace {

using namespace std::chrono_literals;

// Stands for a link: its destruction may take a while (waiting for its handlers) and says on
// which thread it ran.
struct SlowLink
{
    SlowLink(std::atomic<int>& destroyed, std::thread::id& where, std::mutex& whereMutex)
        : destroyed(destroyed), where(where), whereMutex(whereMutex)
    {
    }
    ~SlowLink()
    {
        std::this_thread::sleep_for(20ms);
        {
            std::lock_guard lock(whereMutex);
            where = std::this_thread::get_id();
        }
        ++destroyed;
    }
    std::atomic<int>& destroyed;
    std::thread::id& where;
    std::mutex& whereMutex;
};

TEST(LinkDisposer, DestroysOnItsOwnThreadAndDrainWaitsForEverythingHandedOver)
{
    std::atomic<int> destroyed{0};
    std::thread::id where;
    std::mutex whereMutex;
    LinkDisposer disposer;
    // Handing over under a lock the links' handlers would take returns at once.
    std::mutex roomMutex;
    const auto start = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(roomMutex);
        for (int i = 0; i < 5; ++i)
            disposer.dispose(std::make_unique<SlowLink>(destroyed, where, whereMutex));
        disposer.dispose(std::unique_ptr<SlowLink>());
    }
    // Destroying the five here would take 100 ms.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60ms);
    disposer.drain();
    EXPECT_EQ(destroyed.load(), 5);
    std::lock_guard lock(whereMutex);
    EXPECT_NE(where, std::this_thread::get_id());
}

TEST(LinkDisposer, WhatIsStillQueuedAtDestructionIsDestroyed)
{
    std::atomic<int> destroyed{0};
    std::thread::id where;
    std::mutex whereMutex;
    {
        LinkDisposer disposer;
        for (int i = 0; i < 3; ++i)
            disposer.dispose(std::make_unique<SlowLink>(destroyed, where, whereMutex));
    }
    EXPECT_EQ(destroyed.load(), 3);
}

}  // namespace
}  // namespace lumbrane
