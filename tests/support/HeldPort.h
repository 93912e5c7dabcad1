#pragma once

#include <cstdint>

namespace lumbrane::test {

// A UDP port on loopback held for as long as this lives, on 127.0.0.1 and (where it can be
// had) ::1: a peer connection kept to this one port gathers no candidate, so its ICE fails.
struct HeldPort
{
    HeldPort();
    ~HeldPort();
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;

    int v4 = -1;
    int v6 = -1;
    std::uint16_t port = 0;
};

}  // namespace lumbrane::test
