#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <vector>

namespace lumbrane {

// Puts the packets of one RTP stream back in sequence order and gives up on a gap once more
// than depth packets wait behind it, or once waiting on would leave the stream standing still
// for longer than maxWaitMs. It moves when packets arrive or when its owner gives up on the
// packet waited for (skipExpected); times are the caller's milliseconds. Map nodes and payload
// buffers are kept for reuse, so a steady stream allocates nothing once they have grown.
class JitterBuffer
{
public:
    struct Packet
    {
        std::vector<std::uint8_t> payload;
        int lostBefore = 0;
    };

    enum class PushResult
    {
        stored,
        duplicate,
        late,
        // The sender started over (new SSRC, or a long run of late packets): everything held
        // was dropped and this packet begins the stream again.
        restarted
    };

    // This many late packets in a row means the sender's numbers went back for good.
    static constexpr int lateRunLimit = 50;
    // Reuse is bounded: a burst that held more than this gives the rest back to the heap.
    static constexpr std::size_t maxSpares = 16;

    static constexpr double noTimeLimit = std::numeric_limits<double>::infinity();

    // intervalMs is the time between packets: a gap is given up at an arrival when the next
    // one, that much later, would come after the stream stood still for maxWaitMs, plus
    // jitterFactor times the packets' measured arrival jitter (at most maxWaitMs more).
    explicit JitterBuffer(std::size_t depth = 4, double maxWaitMs = noTimeLimit, double intervalMs = 0.0,
                          double jitterFactor = 0.0);

    PushResult push(std::uint16_t sequence, std::vector<std::uint8_t> payload, std::uint32_t ssrc,
                    double nowMs = 0.0);
    std::optional<Packet> pop(double nowMs = 0.0);

    // An empty buffer for the next payload, with the capacity of one used before when there is one.
    std::vector<std::uint8_t> spareBuffer();
    // Hands a payload's buffer back for reuse once its packet has been decoded.
    void recycle(std::vector<std::uint8_t> buffer);

    // Replaces the limits the constructor set; what is held stays.
    void setWait(std::size_t depth, double maxWaitMs, double jitterFactor);

    std::size_t held() const { return packets.size(); }
    // Packets from the one waited for up to the newest held, when any are held behind a gap.
    std::size_t heldSpan() const
    {
        return packets.empty() ? 0 : static_cast<std::size_t>(packets.rbegin()->first - expected + 1);
    }
    std::size_t depthLimit() const { return depth; }
    double waitLimitMs() const { return maxWaitMs; }
    // Mean deviation of the time between arrivals from intervalMs, smoothed over about 16.
    double arrivalJitterMs() const { return jitterMs; }
    // What the wait is lengthened by for the measured arrival jitter.
    double jitterAllowanceMs() const { return std::min(jitterFactor * jitterMs, maxWaitMs); }

    // True once a packet began the stream.
    bool running() const { return expected >= 0; }
    // When the last packet was handed out, or given up on.
    double lastOutTime() const { return lastOutMs; }
    // When the packet waited for was due, going by the newest packet to arrive and packets
    // intervalMs apart; what was handed out late has no say in it. Infinite before a start.
    double expectedDueTime(double frameIntervalMs) const;
    // How many sequence numbers before the one waited for `sequence` is (1: the one just before
    // it); 0 when it is not behind, or before a start.
    std::int64_t behindExpected(std::uint16_t sequence) const;
    // The payload held for the packet right after the one waited for, or null.
    const std::vector<std::uint8_t>* heldSuccessor() const;
    // Gives up on the packet waited for, as if handed out at outMs: should it come, it is late.
    // False (and nothing changed) when that packet is held or the stream has not begun.
    bool skipExpected(double outMs);

private:
    using Packets = std::map<std::int64_t, std::vector<std::uint8_t>>;

    void start(std::uint16_t sequence, std::vector<std::uint8_t> payload, std::uint32_t ssrc, double nowMs);
    // The 16-bit sequence number's distance from the one waited for, nearest way round.
    std::int64_t offsetFromExpected(std::uint16_t sequence) const;
    // Stores under `sequence` in a reused node; false (and the payload recycled) when it is held.
    bool store(std::int64_t sequence, std::vector<std::uint8_t> payload);

    Packets packets;
    std::vector<Packets::node_type> spareNodes;
    std::vector<std::vector<std::uint8_t>> spareBuffers;
    std::int64_t expected = -1;
    std::size_t depth;
    double maxWaitMs;
    double intervalMs;
    double jitterFactor;
    double jitterMs = 0.0;
    double lastArrivalMs = 0.0;
    bool haveArrival = false;
    // When the last packet was handed out (or the stream began): since then it stood still.
    double lastOutMs = 0.0;
    std::uint32_t ssrc = 0;
    int lateRun = 0;
    // The highest sequence number that arrived, and when.
    std::int64_t newest = -1;
    double newestArrivalMs = 0.0;
};

}  // namespace lumbrane
