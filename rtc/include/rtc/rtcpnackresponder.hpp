#pragma once

#include <deque>
#include <mutex>
#include <unordered_map>

#include "mediahandler.hpp"

namespace rtc {

// Keeps the last packets sent and resends those that a generic NACK (RFC 4585) asks for.
class RtcpNackResponder final : public MediaHandler
{
public:
    static constexpr size_t DefaultMaxSize = 512;

    explicit RtcpNackResponder(size_t maxSize = DefaultMaxSize);

    void incoming(message_vector& messages, const message_callback& send) override;
    void outgoing(message_vector& messages, const message_callback& send) override;

    size_t storedCount() const;

private:
    void store(const message_ptr& packet);

    const size_t maxSize_;
    mutable std::mutex mutex_;
    std::unordered_map<std::uint16_t, message_ptr> bySequence_;
    std::deque<std::uint16_t> order_;
};

}  // namespace rtc
