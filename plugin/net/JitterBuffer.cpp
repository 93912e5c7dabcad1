#include "net/JitterBuffer.h"

#include <utility>

namespace lumbrane {

JitterBuffer::JitterBuffer(std::size_t depth) : depth(depth)
{
}

void JitterBuffer::start(std::uint16_t sequence, std::vector<std::uint8_t> payload, std::uint32_t source)
{
    packets.clear();
    expected = sequence;
    ssrc = source;
    lateRun = 0;
    packets.emplace(expected, std::move(payload));
}

JitterBuffer::PushResult JitterBuffer::push(std::uint16_t sequence, std::vector<std::uint8_t> payload,
                                            std::uint32_t source)
{
    if (expected < 0)
    {
        start(sequence, std::move(payload), source);
        return PushResult::stored;
    }
    if (source != ssrc)
    {
        start(sequence, std::move(payload), source);
        return PushResult::restarted;
    }

    const auto offset = static_cast<std::int16_t>(static_cast<std::uint16_t>(sequence - (expected & 0xFFFF)));
    const std::int64_t extended = expected + offset;
    if (extended < expected)
    {
        if (++lateRun < lateRunLimit)
            return PushResult::late;
        start(sequence, std::move(payload), source);
        return PushResult::restarted;
    }
    lateRun = 0;
    if (!packets.emplace(extended, std::move(payload)).second)
        return PushResult::duplicate;
    return PushResult::stored;
}

std::optional<JitterBuffer::Packet> JitterBuffer::pop()
{
    if (packets.empty())
        return std::nullopt;
    auto first = packets.begin();
    const std::int64_t sequence = first->first;
    if (sequence != expected && packets.size() <= depth)
        return std::nullopt;

    Packet packet{std::move(first->second), static_cast<int>(sequence - expected)};
    packets.erase(first);
    expected = sequence + 1;
    return packet;
}

}  // namespace lumbrane
