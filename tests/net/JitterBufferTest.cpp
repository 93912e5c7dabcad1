#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "net/JitterBuffer.h"

namespace lumbrane {
namespace {

using Result = JitterBuffer::PushResult;

struct Out
{
    int sequence;
    int lostBefore;
    bool operator==(const Out&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Out& o)
{
    return os << o.sequence << "/" << o.lostBefore;
}

// Feeds packets as the link does: one push, then pop until nothing comes out. Each payload
// carries its own sequence number, so the output shows which packet came out.
struct Feeder
{
    JitterBuffer buffer;
    std::vector<Out> out;

    explicit Feeder(size_t depth) : buffer(depth) {}

    Result feed(int sequence, std::uint32_t ssrc = 1)
    {
        const auto seq = static_cast<std::uint16_t>(sequence);
        const auto result = buffer.push(seq, {std::uint8_t(seq >> 8), std::uint8_t(seq & 0xFF)}, ssrc);
        for (int guard = 0; guard < 100; ++guard)
        {
            auto packet = buffer.pop();
            if (!packet)
                break;
            EXPECT_EQ(packet->payload.size(), 2u);
            out.push_back({(packet->payload[0] << 8) | packet->payload[1], packet->lostBefore});
        }
        EXPECT_LE(buffer.held(), buffer.depthLimit());
        return result;
    }

    void feedAll(const std::vector<int>& sequences)
    {
        for (int s : sequences)
            feed(s);
    }
};

std::vector<int> range(int from, int count)
{
    std::vector<int> r;
    for (int i = 0; i < count; ++i)
        r.push_back((from + i) & 0xFFFF);
    return r;
}

std::vector<Out> inOrder(int from, int count)
{
    std::vector<Out> r;
    for (int s : range(from, count))
        r.push_back({s, 0});
    return r;
}

TEST(JitterBuffer, OrderingAndLoss)
{
    struct Case
    {
        const char* name;
        size_t depth;
        std::vector<int> arrivals;
        std::vector<Out> expected;
    };
    const Case cases[] = {
        {"in order", 4, {10, 11, 12}, {{10, 0}, {11, 0}, {12, 0}}},
        {"first packet taken as is", 4, {40000}, {{40000, 0}}},
        {"swapped pair", 4, {10, 12, 11, 13}, {{10, 0}, {11, 0}, {12, 0}, {13, 0}}},
        {"gap given up after depth 4", 4, {10, 11, 13, 14, 15, 16, 17},
         {{10, 0}, {11, 0}, {13, 1}, {14, 0}, {15, 0}, {16, 0}, {17, 0}}},
        {"late packet after the gap was given up", 4, {10, 11, 13, 14, 15, 16, 17, 12, 18},
         {{10, 0}, {11, 0}, {13, 1}, {14, 0}, {15, 0}, {16, 0}, {17, 0}, {18, 0}}},
        {"gap given up after depth 3", 3, {10, 11, 13, 14, 15, 16},
         {{10, 0}, {11, 0}, {13, 1}, {14, 0}, {15, 0}, {16, 0}}},
        {"late arrival fills gap in time", 4, {10, 13, 14, 11, 12},
         {{10, 0}, {11, 0}, {12, 0}, {13, 0}, {14, 0}}},
        {"long gap", 4, {1, 12, 13, 14, 15, 16}, {{1, 0}, {12, 10}, {13, 0}, {14, 0}, {15, 0}, {16, 0}}},
        {"two gaps", 4, {1, 3, 5, 6, 7, 8, 9},
         {{1, 0}, {3, 1}, {5, 1}, {6, 0}, {7, 0}, {8, 0}, {9, 0}}},
        {"duplicate held", 4, {10, 12, 12, 11}, {{10, 0}, {11, 0}, {12, 0}}},
        {"duplicate of handed out", 4, {10, 11, 10, 12}, {{10, 0}, {11, 0}, {12, 0}}},
        {"wrap around", 4, {65534, 65535, 0, 1}, {{65534, 0}, {65535, 0}, {0, 0}, {1, 0}}},
        {"reorder across wrap", 4, {65534, 0, 65535, 1}, {{65534, 0}, {65535, 0}, {0, 0}, {1, 0}}},
        {"gap across wrap", 4, {65534, 0, 1, 2, 3, 4}, {{65534, 0}, {0, 1}, {1, 0}, {2, 0}, {3, 0}, {4, 0}}},
        {"late across wrap", 4, {2, 3, 65535}, {{2, 0}, {3, 0}}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Feeder f(c.depth);
        f.feedAll(c.arrivals);
        EXPECT_EQ(f.out, c.expected);
    }
}

// With a time limit a gap is given up at the arrival after which waiting would leave the stream
// standing still longer than the limit: the next packet comes an interval later.
TEST(JitterBuffer, TimeLimitEndsTheWait)
{
    struct Case
    {
        const char* name;
        std::vector<std::pair<int, double>> arrivals;  // sequence, ms
        std::vector<Out> expected;
    };
    const Case cases[] = {
        {"early successor waits, gap filled", {{0, 0}, {2, 25}, {1, 30}}, {{0, 0}, {1, 0}, {2, 0}}},
        {"successor on time: no wait", {{0, 0}, {2, 40}, {1, 45}}, {{0, 0}, {2, 1}}},
        {"waited until the next arrival", {{0, 0}, {2, 25}, {3, 45}, {1, 50}}, {{0, 0}, {2, 1}, {3, 0}}},
        {"the limit runs from the last packet out", {{0, 0}, {1, 20}, {3, 45}, {2, 50}},
         {{0, 0}, {1, 0}, {2, 0}, {3, 0}}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        JitterBuffer buffer(4, 50.0, 20.0);
        std::vector<Out> out;
        for (const auto& [sequence, ms] : c.arrivals)
        {
            buffer.push(std::uint16_t(sequence), {std::uint8_t(sequence)}, 1, ms);
            while (auto packet = buffer.pop(ms))
                out.push_back({packet->payload[0], packet->lostBefore});
        }
        EXPECT_EQ(out, c.expected);
    }
}

// A jitter factor lets the wait grow by the measured arrival jitter: packets that arrive
// unevenly are kept in order where an even stream would give the gap up.
TEST(JitterBuffer, ArrivalJitterLengthensTheWait)
{
    for (const bool jittered : {false, true})
    {
        SCOPED_TRACE(jittered ? "jittered" : "even");
        JitterBuffer buffer(4, 12.5, 5.0, 1.0);
        std::vector<Out> out;
        auto feed = [&](int sequence, double ms) {
            buffer.push(std::uint16_t(sequence), {std::uint8_t(sequence)}, 1, ms);
            while (auto packet = buffer.pop(ms))
                out.push_back({packet->payload[0], packet->lostBefore});
        };
        // Every other packet 6 ms late when jittered.
        auto at = [&](int sequence) { return 5.0 * sequence + (jittered && sequence % 2 ? 6.0 : 0.0); };
        for (int sequence = 0; sequence < 20; ++sequence)
            feed(sequence, at(sequence));
        EXPECT_EQ(buffer.arrivalJitterMs() > 3.0, jittered);
        feed(21, at(21));
        feed(20, at(21) + 1.0);
        const auto lost = std::count_if(out.begin(), out.end(), [](const Out& o) { return o.lostBefore > 0; });
        EXPECT_EQ(lost, jittered ? 0 : 1);
        EXPECT_EQ(out.back().sequence, 21);
    }
}

TEST(JitterBuffer, PushReportsWhatHappened)
{
    Feeder f(4);
    EXPECT_EQ(f.feed(100), Result::stored);
    EXPECT_EQ(f.feed(102), Result::stored);
    EXPECT_EQ(f.feed(102), Result::duplicate);
    EXPECT_EQ(f.feed(100), Result::late);
    EXPECT_EQ(f.feed(101), Result::stored);
    EXPECT_EQ(f.out, inOrder(100, 3));
}

TEST(JitterBuffer, SequenceNumbersKeepCountingOverManyWraps)
{
    Feeder f(4);
    const int total = 3 * 65536 + 17;
    for (int i = 0; i < total; ++i)
        f.feed((60000 + i) & 0xFFFF);
    ASSERT_EQ(f.out.size(), size_t(total));
    EXPECT_EQ(f.out.back(), (Out{(60000 + total - 1) & 0xFFFF, 0}));
    for (const auto& o : f.out)
        ASSERT_EQ(o.lostBefore, 0);
}

// How far behind the packet waited for a late one is, across a wrap of the numbers.
TEST(JitterBuffer, TellsHowFarBehindALatePacketIs)
{
    Feeder f(4);
    EXPECT_EQ(f.buffer.behindExpected(7), 0) << "before a start";
    f.feed(65534);
    f.feed(65535);
    f.feed(0);
    // Waiting for 1 now.
    const struct
    {
        int sequence;
        std::int64_t behind;
    } cases[] = {{0, 1}, {65535, 2}, {65534, 3}, {1, 0}, {2, 0}, {65000, 537}};
    for (const auto& c : cases)
        EXPECT_EQ(f.buffer.behindExpected(static_cast<std::uint16_t>(c.sequence)), c.behind) << c.sequence;
}

TEST(JitterBuffer, NewSsrcStartsOver)
{
    Feeder f(4);
    f.feedAll({1000, 1001, 1003});
    // The restarted sender's numbers lie far behind the old ones.
    EXPECT_EQ(f.feed(7, 2), Result::restarted);
    f.feed(8, 2);
    f.feed(9, 2);
    EXPECT_EQ(f.out, (std::vector<Out>{{1000, 0}, {1001, 0}, {7, 0}, {8, 0}, {9, 0}}))
        << "the held 1003 of the old sender is dropped";
    EXPECT_EQ(f.feed(1004, 1), Result::restarted) << "a switch back is one more restart";
}

TEST(JitterBuffer, LongRunOfLatePacketsStartsOver)
{
    Feeder f(4);
    f.feedAll(range(30000, 10));
    const size_t before = f.out.size();

    // Same SSRC, numbers gone back by 20000: all late at first.
    const auto restarted = range(10000, JitterBuffer::lateRunLimit + 5);
    for (int i = 0; i < JitterBuffer::lateRunLimit - 1; ++i)
        EXPECT_EQ(f.feed(restarted[i]), Result::late);
    EXPECT_EQ(f.out.size(), before);
    EXPECT_EQ(f.feed(restarted[JitterBuffer::lateRunLimit - 1]), Result::restarted);
    for (size_t i = JitterBuffer::lateRunLimit; i < restarted.size(); ++i)
        EXPECT_EQ(f.feed(restarted[i]), Result::stored);

    const std::vector<Out> tail(f.out.begin() + before, f.out.end());
    EXPECT_EQ(tail, inOrder(10000 + JitterBuffer::lateRunLimit - 1, 6));
}

TEST(JitterBuffer, ScatteredLatePacketsDoNotStartOver)
{
    Feeder f(4);
    int next = 0;
    for (int round = 0; round < 3 * JitterBuffer::lateRunLimit; ++round)
    {
        f.feed(next++);
        EXPECT_EQ(f.feed((next - 2) & 0xFFFF), Result::late);
    }
    EXPECT_EQ(f.out, inOrder(0, next));
}

TEST(JitterBuffer, ForwardJumpIsOneGap)
{
    Feeder f(4);
    f.feedAll({5, 6});
    f.feedAll(range(30000, 6));
    std::vector<Out> want = {{5, 0}, {6, 0}, {30000, 30000 - 7}};
    for (int s = 30001; s < 30006; ++s)
        want.push_back({s, 0});
    EXPECT_EQ(f.out, want);
}

// The link takes each payload's buffer from the jitter buffer and gives it back after decoding,
// so a steady stream runs on the same few buffers instead of one new one a packet.
TEST(JitterBuffer, SteadyStreamReusesItsBuffers)
{
    JitterBuffer buffer(4);
    std::vector<const std::uint8_t*> seen;
    int fresh = 0;
    for (int sequence = 0; sequence < 40; ++sequence)
    {
        auto payload = buffer.spareBuffer();
        EXPECT_TRUE(payload.empty());
        fresh += payload.capacity() == 0;
        payload.reserve(64);
        payload.assign(8, std::uint8_t(sequence));
        seen.push_back(payload.data());
        // Packet 3 arrives late, after 4, so the buffers cross over once.
        const int pushed = sequence == 3 ? 4 : sequence == 4 ? 3 : sequence;
        buffer.push(std::uint16_t(pushed), std::move(payload), 1);
        while (auto packet = buffer.pop())
        {
            EXPECT_EQ(packet->payload.size(), 8u);
            buffer.recycle(std::move(packet->payload));
        }
    }
    // The first packet's, and one more while 4 waits for 3.
    EXPECT_EQ(fresh, 2);
    std::sort(seen.begin(), seen.end());
    seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
    EXPECT_EQ(seen.size(), 2u);
}

TEST(JitterBuffer, DiscardedPayloadsAreKeptForReuseUpToTheBound)
{
    JitterBuffer buffer(4);
    auto first = buffer.spareBuffer();
    first.assign(100, 1);
    buffer.push(10, std::move(first), 1);
    std::vector<std::uint8_t> duplicate(100, 2);
    const auto* duplicateData = duplicate.data();
    EXPECT_EQ(buffer.push(10, std::move(duplicate), 1), JitterBuffer::PushResult::duplicate);
    auto reused = buffer.spareBuffer();
    EXPECT_EQ(reused.data(), duplicateData) << "the duplicate's buffer comes back for the next packet";
    EXPECT_TRUE(reused.empty());

    for (size_t i = 0; i < JitterBuffer::maxSpares + 5; ++i)
        buffer.recycle(std::vector<std::uint8_t>(16));
    size_t kept = 0;
    while (buffer.spareBuffer().capacity() > 0 && kept < 100)
        ++kept;
    EXPECT_EQ(kept, JitterBuffer::maxSpares);
}

}  // namespace
}  // namespace lumbrane
