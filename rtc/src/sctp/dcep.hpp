#pragma once

#include <cstdint>
#include <string>

#include "rtc/common.hpp"
#include "rtc/reliability.hpp"

namespace rtc::impl::dcep {

// Data channel establishment messages, carried with PPID 50 on the channel's own stream.
enum class MessageType : uint8_t
{
    Ack = 0x02,
    Open = 0x03
};

struct Open
{
    Reliability reliability;
    uint16_t priority = 256;  // "normal"
    string label;
    string protocol;
};

binary encodeOpen(const Open& open);
binary encodeAck();

// Throws std::invalid_argument, with a reason, for a message that is not a well-formed OPEN.
Open decodeOpen(const byte* data, size_t size);

}  // namespace rtc::impl::dcep
