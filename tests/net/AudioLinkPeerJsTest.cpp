/*
 * Lets a PeerJS peer in Chromium and our links call each other through a PeerJS server started for
 * the test. SetUp registers both sides with the server; after that, messages for us arrive at
 * route(), which answers a media offer with a new ReceiveLink and passes other messages to the
 * link whose connection id they carry. `routeMutex` guards the two links, since route() and the
 * test body both use them, and `audioMutex` guards the collected sound. Each test then compares
 * what one side played with what the other side heard.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <thread>

#include "net/MediaLink.h"
#include "net/RandomId.h"
#include "net/ReceiveLink.h"
#include "net/SignalingClient.h"
#include "net/SignalingPayloads.h"
#include "net/support/LinkWiring.h"
#include "net/support/BrowserTone.h"
#include "net/support/Tone.h"
#include "support/BrowserPeer.h"
#include "support/PeerServerProcess.h"

namespace lumbrane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::BrowserPeer;
using test::PeerServerProcess;

// A PeerJS peer in Chromium and us, meeting through a real PeerJS server. We route the
// broker's messages to our links by connection id and answer media offers, as a room does.
class AudioLinkPeerJs : public ::testing::Test
{
protected:
    void SetUp() override
    {
        server = std::make_unique<PeerServerProcess>();
        browser = std::make_unique<BrowserPeer>();
        browserId = "browser-" + randomId(10);
        browser->call("createPeer", {"b", browserId, {{"port", server->port()}, {"key", "peerjs"}}});

        ourId = "lmveltor-" + randomId(12);
        // Callbacks are set before connect(), so the registration cannot be missed.
        client.onOpen = [this] { events.add("registered"); };
        client.onMessage = [this](const json& message) { route(message); };
        SignalingClient::Options options;
        options.url = server->url();
        options.key = "peerjs";
        options.id = ourId;
        client.connect(options);
        // Until we are registered the server has nobody to deliver a call to, so the tests start
        // after this.
        ASSERT_TRUE(events.waitFor("registered"));
    }

    void TearDown() override
    {
        // Disconnecting comes first, so that signalling stops before the links are taken away.
        client.disconnect();
        std::unique_ptr<MediaLink> outgoing;
        std::unique_ptr<ReceiveLink> incoming;
        {
            // The links are taken out under the mutex but destroyed after it is released, so their
            // teardown does not hold up a route() call that is waiting for it.
            std::lock_guard lock(routeMutex);
            outgoing = std::move(media);
            incoming = std::move(receive);
        }
        outgoing.reset();
        incoming.reset();
        browser.reset();
        server.reset();
    }

    void route(const json& message)
    {
        // Held for the whole message: a candidate that follows an offer finds `receive` already
        // stored, and an answer to our own call waits until the test has finished setting up
        // `media`.
        std::lock_guard lock(routeMutex);
        const std::string type = message.value("type", "");
        const json* payload = readPayload(message);
        // One incoming call is taken. While `receive` is set, a further offer falls through to the
        // matching below.
        if (type == "OFFER" && payload && readOfferKind(*payload) == "media" && !receive)
        {
            auto link = std::make_unique<ReceiveLink>();
            link->onOpen = [this] { events.add("receive open"); };
            link->onAudio = [this](const float* samples, int count) {
                std::lock_guard audioLock(audioMutex);
                heard.insert(heard.end(), samples, samples + 2 * count);
                frameSizes.push_back(count);
            };
            const ReceiveLink::Config config{test::loopbackRtcConfig(), readSource(message),
                                             readConnectionId(*payload), readSdp(*payload).value_or(""),
                                             readMetadata(*payload)};
            // A link that could not answer is not stored and goes at the end of this block, so a
            // later offer can still be taken.
            if (link->answer(&client, config))
                receive = std::move(link);
            return;
        }
        if (media && media->matches(message))
            media->handleSignal(message);
        if (receive && receive->matches(message))
            receive->handleSignal(message);
    }

    // Finds an event of this type after position `from`; take the mark before the action that
    // causes the event, or it may lie behind the mark.
    std::optional<json> browserEvent(const std::string& type, size_t from, std::chrono::milliseconds timeout = 15s)
    {
        return browser->waitEvent([&](const json& e) { return e.value("type", "") == type; }, timeout, from);
    }

    std::unique_ptr<PeerServerProcess> server;
    std::unique_ptr<BrowserPeer> browser;
    std::string browserId;
    std::string ourId;
    test::EventCounter events;
    // Separate from `routeMutex`, so incoming sound does not wait while a message is being routed.
    std::mutex audioMutex;
    std::vector<float> heard;
    std::vector<int> frameSizes;
    std::mutex routeMutex;
    std::unique_ptr<MediaLink> media;
    std::unique_ptr<ReceiveLink> receive;
    // Declared last and so destroyed first: its callbacks use the members above.
    SignalingClient client;
};

TEST_F(AudioLinkPeerJs, BrowserAnswersOurCallAndHearsTheTone)
{
    // Set before we call, because the browser has to answer without further help from the test.
    browser->call("setAutoAnswer", {"b", {{"mode", "recvonly"}}});
    const json metadata = {{"name", "Main"}, {"mode", "compatible"}, {"frameMs", 20}};
    const size_t from = browser->mark();
    {
        // route() may run as soon as the offer is out; the lock keeps it from seeing a
        // half-prepared link.
        std::lock_guard lock(routeMutex);
        media = std::make_unique<MediaLink>();
        media->onOpen = [this] { events.add("media open"); };
        MediaLink::Config config;
        config.rtcConfig = test::loopbackRtcConfig();
        config.peerId = browserId;
        config.metadata = metadata;
        config.ssrc = 0x5EED1234;
        media->call(&client, config);
    }
    const auto call = browserEvent("call", from);
    ASSERT_TRUE(call);
    // PeerJS uses the connection id from the offer as the name of the call, so both ends share it.
    EXPECT_EQ((*call)["call"], media->connectionId);
    EXPECT_EQ((*call)["remote"], ourId);
    // The metadata has to come through the server unchanged.
    EXPECT_EQ((*call)["metadata"], metadata);
    ASSERT_TRUE(events.waitFor("media open", 1, 15s));
    ASSERT_TRUE(browserEvent("stream", from));

    // The browser side files an incoming call under its connection id, so this name selects it
    // below.
    const std::string callName = media->connectionId;
    test::ToneSender sender(*media, 1000.0, 1000.0, 20, 3.0);
    std::this_thread::sleep_for(1500ms);
    const json analysis = browser->call("analyse", {callName});
    const json stats = browser->call("rtpStats", {callName});

    EXPECT_NEAR(analysis["level"].get<double>(), 0.5 / std::sqrt(2.0), 0.1) << analysis.dump();
    EXPECT_NEAR(analysis["pitch"].get<double>(), 1000.0, 15.0) << analysis.dump();
    std::string codecId;
    for (const auto& row : stats)
        if (row.value("type", "") == "inbound-rtp" && row.value("ssrc", 0u) == 0x5EED1234u)
        {
            // 1.5 s at 20 ms per packet is about 75 packets; the limit leaves room for a slow
            // start.
            EXPECT_GT(row.value("packets", 0), 40) << row.dump();
            // The inbound row refers to its codec by id, and the codec row may stand anywhere in
            // the list, so it is looked up in a second pass.
            codecId = row.value("codecId", "");
        }
    ASSERT_FALSE(codecId.empty()) << "no inbound stream with our SSRC: " << stats.dump();
    for (const auto& row : stats)
        if (row.value("type", "") == "codec" && row.value("id", "") == codecId)
        {
            EXPECT_EQ(row.value("mimeType", ""), "audio/opus");
            EXPECT_EQ(row.value("payloadType", 0), 111);
        }
}

TEST_F(AudioLinkPeerJs, WeAnswerTheBrowsersCallAndHearItInStereo)
{
    const json metadata = {{"name", "Browser tone"}, {"mode", "compatible"}, {"frameMs", 20}};
    browser->call("call", {"b", "out", ourId, {{"freq", 440}, {"rightFreq", 660}, {"metadata", metadata}}});
    ASSERT_TRUE(events.waitFor("receive open", 1, 15s));
    {
        // `receive` is set by route(), so it is read under the same mutex.
        std::lock_guard lock(routeMutex);
        ASSERT_TRUE(receive);
        EXPECT_EQ(receive->peerId, browserId);
        EXPECT_EQ(receive->metadata, metadata);
    }
    ASSERT_TRUE(test::waitUntil([&] {
        std::lock_guard lock(audioMutex);
        // Two seconds of interleaved stereo at 48 kHz, 192000 floats.
        return heard.size() >= 2u * 48000u * 2u;
    }));

    std::lock_guard lock(audioMutex);
    EXPECT_EQ(frameSizes.front(), 960);
    test::expectBrowserTone(heard);
}

}  // namespace
}  // namespace lumbrane
