#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace lumbrane {

// Puts the packets of one RTP stream back in sequence order and gives up on a gap once
// more than depth packets wait behind it. It moves only when packets arrive.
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

    explicit JitterBuffer(std::size_t depth = 4);

    PushResult push(std::uint16_t sequence, std::vector<std::uint8_t> payload, std::uint32_t ssrc);
    std::optional<Packet> pop();

    std::size_t held() const { return packets.size(); }
    std::size_t depthLimit() const { return depth; }

private:
    void start(std::uint16_t sequence, std::vector<std::uint8_t> payload, std::uint32_t ssrc);

    std::map<std::int64_t, std::vector<std::uint8_t>> packets;
    std::int64_t expected = -1;
    std::size_t depth;
    std::uint32_t ssrc = 0;
    int lateRun = 0;
};

}  // namespace lumbrane
