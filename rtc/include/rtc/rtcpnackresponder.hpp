#pragma once

#include <atomic>
#include <vector>

#include "mediahandler.hpp"

namespace rtc {

// Keeps the last packets sent and resends those that a generic NACK (RFC 4585) asks for. The
// packets are copied into a ring of reused buffers, one place per sequence number modulo the
// size, so storing allocates nothing once the ring has grown to the packets' size. A track runs
// both directions of its chain on the network thread, so the ring takes no lock.
class RtcpNackResponder final : public MediaHandler
{
public:
    static constexpr size_t DefaultMaxSize = 512;

    explicit RtcpNackResponder(size_t maxSize = DefaultMaxSize);

    void incoming(message_vector& messages, const message_callback& send) override;
    void outgoing(message_vector& messages, const message_callback& send) override;

    size_t storedCount() const;

private:
    struct Stored
    {
        bool held = false;
        std::uint16_t sequence = 0;
        Message::Type type = Message::Binary;
        binary bytes;
    };

    void store(const Message& packet);

    const size_t maxSize_;
    std::vector<Stored> ring_;
    std::atomic<size_t> held_{0};
};

}  // namespace rtc
