#include "net/JitterBuffer.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace lumbrane {

JitterBuffer::JitterBuffer(std::size_t depth, double maxWaitMs, double intervalMs, double jitterFactor)
    : depth(depth), maxWaitMs(maxWaitMs), intervalMs(intervalMs), jitterFactor(jitterFactor)
{
    spareNodes.reserve(maxSpares);
    spareBuffers.reserve(maxSpares);
}

void JitterBuffer::setWait(std::size_t newDepth, double newMaxWaitMs, double newJitterFactor)
{
    depth = newDepth;
    maxWaitMs = newMaxWaitMs;
    jitterFactor = newJitterFactor;
}

bool JitterBuffer::store(std::int64_t sequence, std::vector<std::uint8_t> payload)
{
    if (spareNodes.empty())
    {
        auto [at, stored] = packets.try_emplace(sequence, std::move(payload));
        if (!stored)
            recycle(std::move(payload));
        return stored;
    }
    auto node = std::move(spareNodes.back());
    spareNodes.pop_back();
    node.key() = sequence;
    node.mapped() = std::move(payload);
    auto result = packets.insert(std::move(node));
    if (!result.inserted)
    {
        recycle(std::move(result.node.mapped()));
        spareNodes.push_back(std::move(result.node));
    }
    return result.inserted;
}

std::vector<std::uint8_t> JitterBuffer::spareBuffer()
{
    if (spareBuffers.empty())
        return {};
    auto buffer = std::move(spareBuffers.back());
    spareBuffers.pop_back();
    buffer.clear();
    return buffer;
}

void JitterBuffer::recycle(std::vector<std::uint8_t> buffer)
{
    if (buffer.capacity() > 0 && spareBuffers.size() < maxSpares)
        spareBuffers.push_back(std::move(buffer));
}

void JitterBuffer::start(std::uint16_t sequence, std::vector<std::uint8_t> payload, std::uint32_t source,
                         double nowMs)
{
    packets.clear();
    lastOutMs = nowMs;
    expected = sequence;
    ssrc = source;
    lateRun = 0;
    newest = sequence;
    newestArrivalMs = nowMs;
    store(expected, std::move(payload));
}

std::int64_t JitterBuffer::offsetFromExpected(std::uint16_t sequence) const
{
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(sequence - (expected & 0xFFFF)));
}

std::int64_t JitterBuffer::behindExpected(std::uint16_t sequence) const
{
    if (expected < 0)
        return 0;
    return std::max<std::int64_t>(0, -offsetFromExpected(sequence));
}

JitterBuffer::PushResult JitterBuffer::push(std::uint16_t sequence, std::vector<std::uint8_t> payload,
                                            std::uint32_t source, double nowMs)
{
    if (haveArrival)
        jitterMs += (std::abs(nowMs - lastArrivalMs - intervalMs) - jitterMs) / 16.0;
    haveArrival = true;
    lastArrivalMs = nowMs;
    if (expected < 0)
    {
        start(sequence, std::move(payload), source, nowMs);
        return PushResult::stored;
    }
    if (source != ssrc)
    {
        start(sequence, std::move(payload), source, nowMs);
        return PushResult::restarted;
    }

    const std::int64_t extended = expected + offsetFromExpected(sequence);
    if (extended < expected)
    {
        if (++lateRun < lateRunLimit)
        {
            recycle(std::move(payload));
            return PushResult::late;
        }
        start(sequence, std::move(payload), source, nowMs);
        return PushResult::restarted;
    }
    lateRun = 0;
    if (!store(extended, std::move(payload)))
        return PushResult::duplicate;
    if (extended > newest)
    {
        newest = extended;
        newestArrivalMs = nowMs;
    }
    return PushResult::stored;
}

std::optional<JitterBuffer::Packet> JitterBuffer::pop(double nowMs)
{
    if (packets.empty())
        return std::nullopt;
    auto first = packets.begin();
    const std::int64_t sequence = first->first;
    // Nothing comes before the next arrival, so waiting past this one must fit the limit.
    if (sequence != expected && packets.size() <= depth &&
        nowMs + intervalMs - lastOutMs <= maxWaitMs + std::min(jitterFactor * jitterMs, maxWaitMs))
        return std::nullopt;

    auto node = packets.extract(first);
    Packet packet{std::move(node.mapped()), static_cast<int>(sequence - expected)};
    if (spareNodes.size() < maxSpares)
        spareNodes.push_back(std::move(node));
    expected = sequence + 1;
    lastOutMs = nowMs;
    return packet;
}

double JitterBuffer::expectedDueTime(double frameIntervalMs) const
{
    if (expected < 0)
        return noTimeLimit;
    return newestArrivalMs + static_cast<double>(expected - newest) * frameIntervalMs;
}

const std::vector<std::uint8_t>* JitterBuffer::heldSuccessor() const
{
    if (expected < 0 || packets.empty() || packets.begin()->first != expected + 1)
        return nullptr;
    return &packets.begin()->second;
}

bool JitterBuffer::skipExpected(double outMs)
{
    if (expected < 0 || (!packets.empty() && packets.begin()->first == expected))
        return false;
    ++expected;
    lastOutMs = outMs;
    return true;
}

}  // namespace lumbrane
