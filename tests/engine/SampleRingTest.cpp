#include <gtest/gtest.h>

#include <chrono>
#include <numeric>
#include <thread>
#include <vector>

#include "engine/SampleRing.h"

namespace lumbrane {
namespace {

std::vector<float> counting(size_t from, size_t n)
{
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), static_cast<float>(from));
    return v;
}

TEST(SampleRing, CapacityIsNextPowerOfTwo)
{
    struct Case
    {
        size_t asked;
        size_t capacity;
    };
    const Case cases[] = {{0, 1}, {1, 1}, {2, 2}, {3, 4}, {8, 8}, {9, 16}, {131072, 131072}, {131073, 262144}};
    SampleRing ring;
    EXPECT_EQ(ring.capacity(), 0u);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.asked);
        ring.reset(c.asked);
        EXPECT_EQ(ring.capacity(), c.capacity);
        EXPECT_EQ(ring.available(), 0u);
    }
}

TEST(SampleRing, SendRingCapacityByRate)
{
    struct Case
    {
        size_t rate;
        size_t capacity;
    };
    const Case cases[] = {{22050, 32768}, {44100, 65536}, {48000, 65536},
                          {88200, 131072}, {96000, 131072}, {192000, 262144}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.rate);
        SampleRing ring;
        ring.reset(2 * (c.rate / 2));
        EXPECT_EQ(ring.capacity(), c.capacity);
    }
}

TEST(SampleRing, FullAndEmptyEdges)
{
    SampleRing ring;
    ring.reset(8);
    const auto ten = counting(1, 10);
    ASSERT_EQ(ring.write(ten.data(), 4), 4u);
    EXPECT_EQ(ring.write(ten.data(), 10), 4u) << "only the free space is filled";
    EXPECT_EQ(ring.available(), 8u);
    EXPECT_EQ(ring.write(ten.data(), 10), 0u) << "a full ring takes nothing";

    std::vector<float> out(10, -1.0f);
    ASSERT_EQ(ring.read(out.data(), 2), 2u);
    EXPECT_EQ(ring.read(out.data() + 2, 10), 6u);
    EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 8), (std::vector<float>{1, 2, 3, 4, 1, 2, 3, 4}))
        << "the buffered floats are kept, the newest ones dropped";
    EXPECT_EQ(ring.available(), 0u);
    EXPECT_EQ(out[8], -1.0f);
    EXPECT_EQ(out[9], -1.0f);
    EXPECT_EQ(ring.read(out.data(), 10), 0u);
}

TEST(SampleRing, ShortReadLeavesTheRestUntouched)
{
    SampleRing ring;
    ring.reset(8);
    const auto six = counting(1, 6);
    ring.write(six.data(), 6);
    std::vector<float> out(10, -1.0f);
    EXPECT_EQ(ring.read(out.data(), 10), 6u);
    EXPECT_EQ(out, (std::vector<float>{1, 2, 3, 4, 5, 6, -1, -1, -1, -1}));
}

TEST(SampleRing, UnsizedRingTakesAndGivesNothing)
{
    SampleRing ring;
    const auto four = counting(0, 4);
    std::vector<float> out(4, -1.0f);
    EXPECT_EQ(ring.write(four.data(), 4), 0u);
    EXPECT_EQ(ring.read(out.data(), 4), 0u);
    EXPECT_EQ(ring.available(), 0u);
    ring.discard();
    EXPECT_EQ(ring.available(), 0u);
}

TEST(SampleRing, DiscardDropsOnlyWhatWasBuffered)
{
    SampleRing ring;
    ring.reset(16);
    const auto data = counting(1, 12);
    ring.write(data.data(), 10);
    ring.discard();
    EXPECT_EQ(ring.available(), 0u);
    ring.write(data.data() + 10, 2);
    std::vector<float> out(4, 0.0f);
    EXPECT_EQ(ring.read(out.data(), 4), 2u);
    EXPECT_EQ(out[0], 11.0f);
    EXPECT_EQ(out[1], 12.0f);
}

TEST(SampleRing, DataSurvivesWrapAroundInUnevenPieces)
{
    SampleRing ring;
    ring.reset(16);
    const size_t total = 3 * 16 + 6;
    const auto data = counting(0, total);
    std::vector<float> got;
    size_t written = 0;
    const size_t writes[] = {6, 10, 2, 14, 4};
    const size_t reads[] = {4, 12, 2, 6, 16};
    for (int step = 0; step < 100 && got.size() < total; ++step)
    {
        const size_t w = std::min(writes[step % 5], total - written);
        written += ring.write(data.data() + written, w);
        EXPECT_LE(ring.available(), ring.capacity());
        std::vector<float> out(reads[step % 5]);
        const size_t r = ring.read(out.data(), out.size());
        got.insert(got.end(), out.begin(), out.begin() + r);
    }
    EXPECT_EQ(got, data);
}

TEST(SampleRing, ResetEmptiesAndResizes)
{
    SampleRing ring;
    ring.reset(4);
    const auto data = counting(1, 4);
    ring.write(data.data(), 3);
    ring.reset(32);
    EXPECT_EQ(ring.capacity(), 32u);
    EXPECT_EQ(ring.available(), 0u);
    std::vector<float> out(4, -1.0f);
    EXPECT_EQ(ring.read(out.data(), 4), 0u);
}

// One producer and one consumer on their own threads, in stereo pairs of uneven block
// sizes: every float arrives once, in order. Bounded by count and by a deadline.
TEST(SampleRing, TwoThreadsStreamInOrder)
{
    SampleRing ring;
    ring.reset(256);
    constexpr std::uint64_t total = 2'000'000;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::atomic<bool> producerDone{false};

    std::thread producer([&] {
        std::vector<float> block(96);
        std::uint64_t next = 0;
        size_t size = 2;
        while (next < total && std::chrono::steady_clock::now() < deadline)
        {
            const size_t n = std::min<std::uint64_t>(size, total - next);
            for (size_t i = 0; i < n; ++i)
                block[i] = static_cast<float>((next + i) % 1000003);
            next += ring.write(block.data(), n);
            size = size % 96 + 2;
            if (ring.available() == ring.capacity())
                std::this_thread::yield();
        }
        producerDone = true;
    });

    std::uint64_t received = 0;
    std::uint64_t wrong = 0;
    std::vector<float> block(80);
    size_t size = 80;
    while (received < total && std::chrono::steady_clock::now() < deadline)
    {
        const size_t n = ring.read(block.data(), size);
        for (size_t i = 0; i < n; ++i)
            if (block[i] != static_cast<float>((received + i) % 1000003))
                ++wrong;
        received += n;
        EXPECT_EQ(n % 2, 0u) << "stereo pairs must stay whole";
        size = size == 80 ? 6 : 80;
        if (n == 0)
            std::this_thread::yield();
    }
    producer.join();
    EXPECT_TRUE(producerDone);
    EXPECT_EQ(received, total) << "did not finish before the deadline";
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(ring.available(), 0u);
}

}  // namespace
}  // namespace lumbrane

namespace lumbrane {
namespace {

TEST(SampleRing, ProducerDiscardIsHonouredByTheNextRead)
{
    SampleRing ring;
    ring.reset(16);
    const auto old = counting(0, 10);
    ring.write(old.data(), old.size());
    // The producer drops what it wrote; the consumer's counter is left to the consumer.
    ring.discardWritten();
    EXPECT_EQ(ring.available(), 0u);
    const auto fresh = counting(100, 4);
    ring.write(fresh.data(), fresh.size());
    EXPECT_EQ(ring.available(), 4u);
    std::vector<float> got(8, -1.0f);
    EXPECT_EQ(ring.read(got.data(), 8), 4u);
    EXPECT_EQ(std::vector<float>(got.begin(), got.begin() + 4), fresh);
    // Space still counts the skipped floats until the consumer has moved past them.
    const auto more = counting(200, 16);
    EXPECT_EQ(ring.write(more.data(), more.size()), 16u);
}

// A ring dropped by its producer while nearly full takes a whole capacity again once the
// consumer has been by, whether it read nothing or only looked in.
TEST(SampleRing, SpaceADiscardFreedComesBackOnTheConsumersNextVisit)
{
    for (const bool emptyRead : {true, false})
    {
        SCOPED_TRACE(emptyRead ? "empty read" : "catch up");
        SampleRing ring;
        ring.reset(16);
        const auto old = counting(0, 14);
        ring.write(old.data(), old.size());
        ring.discardWritten();
        // Room for the dropped floats is not given back behind the consumer's back.
        const auto fresh = counting(100, 16);
        EXPECT_EQ(ring.write(fresh.data(), 2), 2u);
        ring.discardWritten();
        float none[2] = {-1.0f, -1.0f};
        if (emptyRead)
            EXPECT_EQ(ring.read(none, 2), 0u);
        else
            ring.catchUp();
        EXPECT_EQ(none[0], -1.0f);
        EXPECT_EQ(ring.write(fresh.data(), fresh.size()), 16u);
        EXPECT_EQ(ring.available(), 16u);
        std::vector<float> got(16, -1.0f);
        EXPECT_EQ(ring.read(got.data(), 16), 16u);
        EXPECT_EQ(got, fresh);
    }
}

}  // namespace
}  // namespace lumbrane
