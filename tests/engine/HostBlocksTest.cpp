#include <gtest/gtest.h>

#include <vector>

#include "engine/HostBlocks.h"

namespace lumbrane {
namespace {

constexpr double rate = 48000.0;

// One host call: its length and when it comes, ms.
struct Call
{
    int frames;
    double atMs;
};

// Calls laid out as a host makes them, from a list of periods: each period's calls come back
// to back at its start; the next period starts once the last one's frames have played.
std::vector<Call> periods(const std::vector<std::vector<int>>& pattern, int repeats)
{
    std::vector<Call> calls;
    double at = 0.0;
    for (int r = 0; r < repeats; ++r)
        for (const auto& period : pattern)
        {
            int frames = 0;
            for (int n : period)
            {
                calls.push_back({n, at});
                frames += n;
            }
            at += frames * 1000.0 / rate;
        }
    return calls;
}

TEST(HostBlocks, BurstsAreWhatTheHostReadsAtOnce)
{
    struct Case
    {
        const char* name;
        std::vector<std::vector<int>> pattern;
        int largest;
        int smallest;
        double aboveMean;
    };
    const Case cases[] = {
        {"a fixed block", {{256}}, 256, 256, 128.0},
        {"a period split in two, back to back", {{448, 64}}, 512, 512, 256.0},
        {"blocks of varying size, each paced by its length", {{100}, {300}}, 300, 100, 0.5 * (100.0 * 100 + 300.0 * 300) / 400},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        HostBlocks host;
        host.reset(0);
        Call last{};
        for (const Call& call : periods(c.pattern, 2000))
        {
            host.noteCall(call.frames, call.atMs, rate);
            last = call;
        }
        const auto& reads = host.reads();
        EXPECT_EQ(reads.largestBurst, c.largest);
        EXPECT_EQ(reads.smallestBurst, c.smallest);
        EXPECT_NEAR(reads.fillAboveMean, c.aboveMean, 1.0);
        EXPECT_LE(reads.burstDueMs, last.atMs);
        EXPECT_GE(reads.nextReadMs, last.atMs + last.frames * 1000.0 / rate);
    }
}

// count calls of `frames`, each once the last has played, from `at`; returns when the next is due.
double steadyCalls(HostBlocks& host, int frames, int count, double at)
{
    for (int i = 0; i < count; ++i, at += frames * 1000.0 / rate)
        host.noteCall(frames, at, rate);
    return at;
}

TEST(HostBlocks, PreparedBlockStandsInUntilTheHostHasShownItsOwn)
{
    HostBlocks host;
    host.reset(1024);
    host.noteCall(128, 0.0, rate);
    EXPECT_EQ(host.reads().largestBurst, 1024) << "a stream may start before the host shows its largest";
    steadyCalls(host, 128, 2000, 128 / 48.0);
    EXPECT_EQ(host.reads().largestBurst, 128);
}

TEST(HostBlocks, ALateCallAndTheNextMakeOneBurstForAWhile)
{
    HostBlocks host;
    host.reset(256);
    double at = steadyCalls(host, 256, 1000, 0.0);
    EXPECT_EQ(host.reads().largestBurst, 256);
    // Late by most of a period: the next call, on time, comes right after it.
    host.noteCall(256, at + 5.0, rate);
    host.noteCall(256, at + 256 / 48.0, rate);
    EXPECT_EQ(host.reads().largestBurst, 512);
    // A few seconds of steady calls later it is forgotten.
    steadyCalls(host, 256, 2000, at + 2 * 256 / 48.0);
    EXPECT_EQ(host.reads().largestBurst, 256);
}

// A sound card's clock sets when the host reads: a call the scheduler held up is followed by the
// next on time, so the next read is foretold from when the late one was due. Only calls late
// again and again, or by far, say the clock moved.
TEST(HostBlocks, TheNextReadIsForetoldByTheHostsClock)
{
    constexpr int block = 512;
    constexpr double blockMs = block / 48.0;
    struct Case
    {
        const char* name;
        std::vector<double> offsetsMs;  // how late (or, below 0, early) each of the next calls comes
        double movedMs;                 // where the next read is foretold, from the old schedule's
    };
    const Case cases[] = {
        {"on time", {0.0}, 0.0},
        {"one call a little late", {3.0}, 0.0},
        {"one call late by just under half a block", {5.0}, 0.0},
        {"late now and then", {3.0, 0.0, 4.0, 0.0, 1.0, 0.0, 0.0, 2.0, 0.0}, 0.0},
        {"early: the clock was read late before", {-1.0}, -1.0},
        {"every call late: the clock moved", {2.0, 3.0, 2.5, 2.0, 4.0, 2.0, 2.0, 2.0}, 2.0},
        {"a stall: the host starts over from it", {60.0}, 60.0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        HostBlocks host;
        host.reset(block);
        double at = steadyCalls(host, block, 500, 0.0);
        for (double offset : c.offsetsMs)
        {
            host.noteCall(block, at + offset, rate);
            at += blockMs;
        }
        const auto& reads = host.reads();
        EXPECT_NEAR(reads.nextReadMs, at + c.movedMs, 1e-6);
    }
}

// Small blocks of varying size: a call late by more than the one before it lasted is still
// only late, and the next read is foretold on the host's clock.
TEST(HostBlocks, ALateCallAfterAShortOneKeepsTheClock)
{
    HostBlocks host;
    host.reset(1024);
    double at = steadyCalls(host, 100, 500, 0.0);
    host.noteCall(300, at + 3.0, rate);
    const auto& reads = host.reads();
    EXPECT_NEAR(reads.nextReadMs, at + 300 / 48.0, 1e-6);
}

// A host held up for several of its blocks catches up with calls back to back: the burst it
// reads is bounded, but the next read is foretold once all it read has played.
TEST(HostBlocks, AHostCatchingUpReadsOnItsClock)
{
    constexpr int block = 128;
    HostBlocks host;
    host.reset(block);
    const double at = steadyCalls(host, block, 2000, 0.0);
    for (int i = 0; i < 5; ++i)
        host.noteCall(block, at + 10.0 + 0.01 * i, rate);
    EXPECT_EQ(host.reads().largestBurst, 2 * block);
    EXPECT_NEAR(host.reads().nextReadMs, at + 5 * block / 48.0, 1e-6);
}

TEST(HostBlocks, AHostFarFasterThanItsRateIsNoEndlessBurst)
{
    // An offline render calls as fast as it can.
    HostBlocks host;
    host.reset(256);
    for (int i = 0; i < 10000; ++i)
        host.noteCall(256, i * 0.01, rate);
    EXPECT_EQ(host.reads().largestBurst, 512);
}

}  // namespace
}  // namespace lumbrane
