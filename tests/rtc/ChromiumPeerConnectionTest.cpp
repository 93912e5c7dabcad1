/*
 * Connects a PeerConnection to an RTCPeerConnection in Chromium, with the test carrying the
 * signalling between them. Our candidates go to the browser straight from a callback, while the
 * browser's are fetched by the test thread in forwardBrowserCandidates(). Callbacks record states,
 * messages and the open flag under one mutex and notify one condition variable, on which the wait
 * helpers block. The tests take a browser->mark() before an action whose events they want, then
 * search from that position so that older events do not count.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include <rtc/rtc.hpp>

#include "support/BrowserPeer.h"

namespace rtc {
namespace {

using namespace std::chrono_literals;
using lumbrane::test::BrowserPeer;
using nlohmann::json;

Configuration loopbackConfig()
{
    Configuration config;
    config.enableLoopbackOnly = true;
    return config;
}

// Our peer connection against a plain RTCPeerConnection in Chromium, signalled by the test.
class ChromiumPeerConnection : public ::testing::Test
{
protected:
    // The browser's side "b" is created before our connection, so the candidate callback has
    // somewhere to deliver. Both callbacks are in place before a test starts any negotiation, so
    // no early candidate or state is missed.
    void SetUp() override
    {
        browser = std::make_unique<BrowserPeer>();
        browser->call("rawCreate", {"b"});
        pc = std::make_shared<PeerConnection>(loopbackConfig());
        pc->onLocalCandidate([this](Candidate c) {
            try
            {
                browser->call("rawAddCandidate", {"b", c.candidate(), c.mid()});
            }
            catch (const std::exception&)
            {
                // The browser may be gone at the end of a test.
            }
        });
        pc->onStateChange([this](PeerConnection::State s) {
            std::lock_guard lock(mutex);
            states.push_back(s);
            changed.notify_all();
        });
    }

    void TearDown() override
    {
        // SetUp may have failed before making the connection.
        if (pc)
            pc->resetCallbacks();
        // The callbacks capture `this`, so they are detached before the objects they use go away.
        // The connection is released before the browser because its candidate callback calls into
        // the browser.
        if (channel)
            channel->resetCallbacks();
        pc.reset();
        browser.reset();
    }

    // Feeds the browser's trickled candidates to our side until `stop`.
    void forwardBrowserCandidates(size_t from)
    {
        // With 50 rounds of 200 ms each, a browser that sends nothing holds this loop for about 10
        // s. A quiet round is not taken as the end of the candidates; the loop ends early once the
        // connection has settled.
        for (int i = 0; i < 50 && !settled(); ++i)
        {
            auto event = browser->waitEvent(
                [](const json& e) { return e.value("type", "") == "candidate"; }, 200ms, from);
            if (!event)
                continue;
            from = browser->mark();
            pc->addRemoteCandidate(Candidate((*event)["candidate"].get<std::string>(),
                                             (*event)["mid"].get<std::string>()));
        }
    }

    bool settled()
    {
        // Looks through the whole history rather than at the last state, so a Connected that was
        // soon followed by another state still counts.
        std::lock_guard lock(mutex);
        for (auto s : states)
            if (s == PeerConnection::State::Connected || s == PeerConnection::State::Failed)
                return true;
        return false;
    }

    // Succeeds at once if the state was reached before the call, since `states` is never cleared.
    bool waitState(PeerConnection::State s, std::chrono::milliseconds timeout = 15s)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout,
                                [&] { return std::find(states.begin(), states.end(), s) != states.end(); });
    }

    std::optional<json> browserEvent(const std::string& type, size_t from = 0,
                                     std::chrono::milliseconds timeout = 10s)
    {
        return browser->waitEvent([&](const json& e) { return e.value("type", "") == type; }, timeout, from);
    }

    // Needs `channel` to be set already. Messages are kept in order of arrival, which lets the
    // tests check them by index.
    void attach()
    {
        channel->onOpen([this] {
            std::lock_guard lock(mutex);
            open = true;
            changed.notify_all();
        });
        channel->onMessage([this](message_variant m) {
            std::lock_guard lock(mutex);
            received.push_back(std::move(m));
            changed.notify_all();
        });
    }

    bool waitOpen()
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 15s, [&] { return open; });
    }

    bool waitMessages(size_t n)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return received.size() >= n; });
    }

    // Sends three messages to the browser and then two back. An ASSERT that fails here leaves this
    // helper but not the calling test, which goes on with its next line.
    void exchangeMessages(const std::string& label)
    {
        ASSERT_TRUE(waitOpen());
        const size_t from = browser->mark();
        channel->send(std::string("hello browser"));
        // 100000 bytes, like the 70000 sent back below, is more than a UDP datagram can hold, so
        // the message has to be split and put together again on the way.
        channel->send(binary(100000, byte(0x5a)));
        // An empty binary message must arrive as a message of its own: it is the third that
        // collectEvents() waits for.
        channel->send(binary{});
        const auto messages = browser->collectEvents(
            [](const json& e) { return e.value("type", "") == "message"; }, 3, 10s, from);
        ASSERT_EQ(messages.size(), 3u);
        EXPECT_EQ(messages[0]["value"], "hello browser");
        EXPECT_EQ(BrowserPeer::bytesOf(messages[1]["value"]).size(), 100000u);
        EXPECT_EQ(BrowserPeer::bytesOf(messages[2]["value"]).size(), 0u);
        browser->call("rawSend", {"b", label, "hello ours"});
        browser->call("rawSend", {"b", label, BrowserPeer::bytes(std::vector<std::uint8_t>(70000, 7))});
        ASSERT_TRUE(waitMessages(2));
        std::lock_guard lock(mutex);
        // std::get throws if the message is of the other kind, so these lines also check that text
        // stays text and binary stays binary.
        EXPECT_EQ(std::get<string>(received[0]), "hello ours");
        EXPECT_EQ(std::get<binary>(received[1]).size(), 70000u);
    }

    std::unique_ptr<BrowserPeer> browser;
    std::shared_ptr<PeerConnection> pc;
    std::shared_ptr<DataChannel> channel;
    // Guards `states`, `received` and `open`, which callbacks write while the test reads them.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<PeerConnection::State> states;
    std::vector<message_variant> received;
    bool open = false;
};

TEST_F(ChromiumPeerConnection, BrowserOffersWeAnswer)
{
    std::promise<std::shared_ptr<DataChannel>> arrived;
    // Set before the offer is applied, so the incoming channel finds a handler. `channel` is
    // assigned first because attach() works on it.
    pc->onDataChannel([&](std::shared_ptr<DataChannel> dc) {
        channel = dc;
        attach();
        arrived.set_value(dc);
    });
    std::promise<std::string> answer;
    // A promise takes one value: a second local description would make set_value throw
    // std::future_error.
    pc->onLocalDescription([&](Description d) { answer.set_value(std::string(d)); });

    const size_t from = browser->mark();
    const std::string offer = browser->call("rawOffer", {"b", "chat", json::object()});
    pc->setRemoteDescription(Description(offer, "offer"));
    auto answerText = answer.get_future();
    ASSERT_EQ(answerText.wait_for(15s), std::future_status::ready);
    browser->call("rawSetAnswer", json::array({"b", answerText.get()}));
    // Forwarding starts once both sides have both descriptions. As `from` dates from before the
    // offer, candidates gathered in the meantime are still found.
    forwardBrowserCandidates(from);

    auto dc = arrived.get_future();
    ASSERT_EQ(dc.wait_for(15s), std::future_status::ready);
    EXPECT_EQ(dc.get()->label(), "chat");
    ASSERT_TRUE(waitState(PeerConnection::State::Connected));
    // A channel that arrives is already open; onOpen may have run before attach().
    {
        std::lock_guard lock(mutex);
        open = open || channel->isOpen();
    }
    exchangeMessages("chat");

    const size_t beforeClose = browser->mark();
    channel->close();
    EXPECT_TRUE(browser->waitEvent([](const json& e) { return e.value("type", "") == "close"; }, 10s, beforeClose));
}

TEST_F(ChromiumPeerConnection, WeOfferBrowserAnswers)
{
    std::promise<std::string> offer;
    // Creating the channel below is what leads to the offer, so this handler has to be there
    // first.
    pc->onLocalDescription([&](Description d) { offer.set_value(std::string(d)); });
    channel = pc->createDataChannel("dc_ours");
    attach();
    auto offerText = offer.get_future();
    ASSERT_EQ(offerText.wait_for(15s), std::future_status::ready);
    const size_t from = browser->mark();
    const std::string answer = browser->call("rawAnswer", json::array({"b", offerText.get()}));
    pc->setRemoteDescription(Description(answer, "answer"));
    forwardBrowserCandidates(from);
    auto arrived = browserEvent("datachannel", from, 15s);
    ASSERT_TRUE(arrived);
    EXPECT_EQ((*arrived)["label"], "dc_ours");
    EXPECT_EQ((*arrived)["ordered"], true);
    exchangeMessages("dc_ours");

    // The browser closing its page side ends our channel.
    browser->call("rawClose", {"b"});
    std::unique_lock lock(mutex);
    // No callback here reports the channel's closing. The predicate is tested on each notify and
    // once more when the 15 s are over, as wait_for does.
    EXPECT_TRUE(changed.wait_for(lock, 15s, [&] { return channel->isClosed(); }));
}

TEST_F(ChromiumPeerConnection, TamperedFingerprintFails)
{
    std::promise<std::string> offer;
    pc->onLocalDescription([&](Description d) { offer.set_value(std::string(d)); });
    channel = pc->createDataChannel("x");
    auto offerText = offer.get_future();
    ASSERT_EQ(offerText.wait_for(15s), std::future_status::ready);
    const size_t from = browser->mark();
    std::string answer = browser->call("rawAnswer", json::array({"b", offerText.get()}));
    const auto at = answer.find("a=fingerprint:sha-256 ");
    ASSERT_NE(at, std::string::npos);
    // The searched text is 22 characters long, so this is the first hex digit of the browser's
    // fingerprint. It becomes A, or B if it was A, so it differs for certain and the fingerprint
    // stays well formed.
    char& digit = answer[at + 22];
    digit = digit == 'A' ? 'B' : 'A';
    pc->setRemoteDescription(Description(answer, "answer"));
    forwardBrowserCandidates(from);
    EXPECT_TRUE(waitState(PeerConnection::State::Failed, 20s));
}

}  // namespace
}  // namespace rtc
