/*
 * Measures the loss that LossyNetwork really applies: for each rate it sets, a burst of UDP
 * datagrams goes over loopback and the number that arrives must fall within bounds. The test skips
 * where the network cannot be set up.
 */
#include "support/LossyNetwork.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace lumbrane::test {
namespace {

// Sends `count` datagrams over loopback and counts what arrives.
int deliveredOf(int count)
{
    const int rx = socket(AF_INET, SOCK_DGRAM, 0);
    const int tx = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Asks for 4 MiB of receive buffer, so that a full queue does not drop datagrams and pass for
    // network loss.
    int big = 4 << 20;
    setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    EXPECT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Port 0 let the kernel choose; reading the address back gives the sender its target.
    socklen_t len = sizeof addr;
    getsockname(rx, reinterpret_cast<sockaddr*>(&addr), &len);
    const char payload[32] = {};
    int received = 0;
    char buf[64];
    for (int i = 0; i < count; ++i)
    {
        sendto(tx, payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        while (recv(rx, buf, sizeof buf, MSG_DONTWAIT) > 0)
            ++received;
    }
    // Takes in stragglers until 200 ms pass with none arriving.
    pollfd p{rx, POLLIN, 0};
    while (poll(&p, 1, 200) > 0 && recv(rx, buf, sizeof buf, 0) > 0)
        ++received;
    close(rx);
    close(tx);
    return received;
}

TEST(LossyNetworkTest, DropsTheShareOfUdpDatagramsItIsSetTo)
{
    if (const auto why = LossyNetwork::unavailableReason(); !why.empty())
        GTEST_SKIP() << why;
    LossyNetwork net;
    struct Case
    {
        int perMille;
        int low, high;  // delivered of 4000, generous bounds around the mean
    };
    // At 100 per mille the mean is 4000 * 0.9 = 3600, so the bounds allow 150 either way; 0 and
    // 1000 must be exact.
    for (const Case c : {Case{0, 4000, 4000}, Case{100, 3450, 3750}, Case{500, 1800, 2200},
                         Case{1000, 0, 0}})
    {
        ASSERT_TRUE(net.setLoss(c.perMille));
        const int got = deliveredOf(4000);
        EXPECT_GE(got, c.low) << c.perMille << " per mille";
        EXPECT_LE(got, c.high) << c.perMille << " per mille";
    }
}

}  // namespace
}  // namespace lumbrane::test
