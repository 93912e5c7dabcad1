#pragma once

#include <string>

namespace lumbrane::test {

// Random loss of UDP datagrams on the input hook of this process's network namespace, with
// nftables, as a lossy Wi-Fi or uplink would lose them. The rule drops the datagrams of every
// process in the namespace, so it is only set up where the test runs in a namespace of its
// own: tests/support/own-netns.sh starts each test so and says so in LUMBRANE_OWN_NETNS.
// TCP (the signalling server) is never touched.
class LossyNetwork
{
public:
    // Empty when loss can be set here; otherwise why not, for GTEST_SKIP.
    static std::string unavailableReason();

    // Sets up the table with no loss; the destructor removes it.
    LossyNetwork();
    ~LossyNetwork();
    LossyNetwork(const LossyNetwork&) = delete;
    LossyNetwork& operator=(const LossyNetwork&) = delete;

    // Drops `perMille` of every 1000 UDP datagrams at random (0: none, 1000: all), each on its
    // own draw. False when nft refused the rule.
    bool setLoss(int perMille);
    // Drops every UDP datagram whose payload is longer than `bytes` and lets the others
    // through, as a path whose MTU is broken would: connectivity checks pass, a DTLS flight
    // with a certificate does not. Replaces any loss set before; false when nft refused it.
    bool dropLongerThan(int bytes);
    int perMille() const { return perMille_; }

private:
    bool ready_ = false;
    int perMille_ = 0;
};

}  // namespace lumbrane::test
