#pragma once

#include <cstdint>

namespace rtc {

// What a sender knows of the frame a message carries; the packetizer stamps its timestamp.
struct FrameInfo
{
    explicit FrameInfo(std::uint32_t timestamp_ = 0) : timestamp(timestamp_) {}

    std::uint32_t timestamp = 0;
    std::uint8_t payloadType = 0;
};

}  // namespace rtc
