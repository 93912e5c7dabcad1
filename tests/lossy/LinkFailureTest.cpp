#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "net/RandomId.h"
#include "net/support/LogWatch.h"
#include "room/RoomClient.h"
#include "room/RoomHost.h"
#include "room/support/RoomRecorder.h"
#include "room/support/RoomServerSuite.h"
#include "support/LossyNetwork.h"
#include "support/WaitUntil.h"

namespace lumbrane {
namespace {

using namespace std::chrono_literals;
using test::LogWatch;
using test::LossyNetwork;
using test::RoomRecorder;
using test::waitUntil;

// A room on the real signalling server, on a loopback that loses UDP as a broken network
// would, while the signalling (TCP) gets through: the member's data link to the host fails.
class LinkFailure : public test::RoomServerSuite
{
protected:
    RoomOptions optionsFor(const std::string& code) const
    {
        RoomOptions options;
        options.serverUrl = server->url();
        options.key = "peerjs";
        options.roomCode = code;
        return options;
    }
};

// Both sides say who could not connect and why; the member's room is left ready for another
// try, which succeeds once the network is mended.
TEST_F(LinkFailure, AMemberWhoseLinkFailsIsToldWhyAndTheHostNamesIt)
{
    if (const auto why = LossyNetwork::unavailableReason(); !why.empty())
        GTEST_SKIP() << why;
    LossyNetwork network;

    const std::string code = "t" + randomId(6) + "-link-failure";
    RoomHost host;
    RoomRecorder hostEvents;
    hostEvents.attach(host);
    host.create(optionsFor(code));
    ASSERT_TRUE(waitUntil([&] { return host.status.load() == static_cast<int>(RoomHost::Status::hosting); }, 10s));

    struct Case
    {
        const char* name;
        std::function<bool()> breakNetwork;
        std::string cause;
    };
    const Case cases[] = {
        // No check gets through: ICE finds no path.
        {"every datagram lost", [&] { return network.setLoss(1000); }, "no network path"},
        // Checks get through, the DTLS flight with the certificate does not.
        {"long datagrams lost", [&] { return network.dropLongerThan(300); }, "secure handshake failed"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        LogWatch log;
        ASSERT_TRUE(c.breakNetwork());
        RoomClient client;
        RoomRecorder events;
        events.attach(client);
        client.join(optionsFor(code));

        const std::string expected = "Could not connect to the host: " + c.cause;
        ASSERT_TRUE(events.waitStatus(expected, 60s)) << testing::PrintToString(events.statusTexts());
        EXPECT_EQ(client.status.load(), static_cast<int>(RoomClient::Status::error));
        const auto texts = events.statusTexts();
        EXPECT_EQ(std::count(texts.begin(), texts.end(), "Lost connection to room host"), 0);

        // One info line of the host names the member and the cause.
        const std::string suffix = " could not connect: " + c.cause;
        const auto named = [&] {
            std::vector<std::string> found;
            for (const auto& entry : log.entries())
                if (entry.tag == "info" && entry.text.rfind("host: peer lmveltor-", 0) == 0 &&
                    entry.text.size() > suffix.size() &&
                    entry.text.compare(entry.text.size() - suffix.size(), suffix.size(), suffix) == 0)
                    found.push_back(entry.text);
            return found;
        };
        EXPECT_TRUE(waitUntil([&] { return !named().empty(); }, 60s));
        EXPECT_EQ(named().size(), 1u) << testing::PrintToString(named());
        EXPECT_TRUE(waitUntil([&] { return host.peerCount.load() == 0; }, 10s));

        // With the network mended, the same room joins.
        ASSERT_TRUE(network.setLoss(0));
        const size_t mark = events.events.mark();
        client.join(optionsFor(code));
        EXPECT_TRUE(events.waitStatus("Connected to room", 20s, mark)) << testing::PrintToString(events.statusTexts());
        client.leave();
        EXPECT_TRUE(waitUntil([&] { return host.peerCount.load() == 0; }, 20s));
    }
    host.leave();
}

}  // namespace
}  // namespace lumbrane
