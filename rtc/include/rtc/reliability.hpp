#pragma once

#include <chrono>

#include "common.hpp"

namespace rtc {

// How a data channel delivers. With neither limit set every message is retransmitted until
// it arrives; with one set, a message may be given up on.
struct Reliability
{
    bool unordered = false;
    optional<std::chrono::milliseconds> maxPacketLifeTime;
    optional<unsigned int> maxRetransmits;
};

}  // namespace rtc
