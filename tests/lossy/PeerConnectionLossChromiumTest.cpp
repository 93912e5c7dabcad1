/*
 * Connects a Chromium page and an rtc::PeerConnection over a lossy loopback, leaves the link idle,
 * then sends a message each way. The test relays the offer, answer and candidates itself through
 * BrowserPeer. Library callbacks hand their results to the test through locals guarded by one
 * mutex and a condition variable, while browser events are read from a mark taken before the step
 * that causes them.
 */
#include "support/BrowserPeer.h"
#include "support/LossyNetwork.h"

#include <gtest/gtest.h>

#include <rtc/rtc.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lumbrane::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using State = rtc::PeerConnection::State;

// The default of 35 s outlasts a 30 s consent period; a smaller LUMBRANE_LOSS_SECONDS no longer
// tests that, and text that is not a number gives 0.
std::chrono::seconds holdTime()
{
    if (const char* s = std::getenv("LUMBRANE_LOSS_SECONDS"))
        return std::chrono::seconds(std::atoi(s));
    return 35s;
}

// Chromium offers a data channel to us under 5 % loss; the link then sits idle past a consent
// period (only keepalives and heartbeats cross it) and must still carry messages both ways, with
// neither side having given it up.
TEST(PeerConnectionLossChromium, AnIdleLinkWithChromiumOutlastsConsent)
{
    if (const auto why = LossyNetwork::unavailableReason(); !why.empty())
        GTEST_SKIP() << why;
    LossyNetwork net;
    ASSERT_TRUE(net.setLoss(50));
    BrowserPeer browser;
    browser.call("rawCreate", {"b"});

    rtc::Configuration config;
    config.enableLoopbackOnly = true;
    auto pc = std::make_shared<rtc::PeerConnection>(config);
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<State> states;
    std::shared_ptr<rtc::DataChannel> channel;
    std::vector<std::string> received;
    pc->onLocalCandidate([&](rtc::Candidate c) {
        try
        {
            // An exception here drops this one candidate instead of leaving the library's
            // callback.
            browser.call("rawAddCandidate", {"b", c.candidate(), c.mid()});
        }
        catch (const std::exception&)
        {
        }
    });
    pc->onStateChange([&](State s) {
        std::lock_guard lock(mutex);
        states.push_back(s);
        changed.notify_all();
    });
    pc->onDataChannel([&](std::shared_ptr<rtc::DataChannel> dc) {
        // The handler is in place before the channel is published below, so no reply the test
        // prompts can precede it. The null first argument leaves binary messages unhandled.
        dc->onMessage(nullptr, [&](std::string text) {
            std::lock_guard lock(mutex);
            received.push_back(std::move(text));
            changed.notify_all();
        });
        std::lock_guard lock(mutex);
        channel = dc;
        changed.notify_all();
    });
    std::promise<std::string> answer;
    pc->onLocalDescription([&](rtc::Description d) { answer.set_value(std::string(d)); });

    // Taken before the offer, so candidates the browser reports while making it are still found.
    const size_t from = browser.mark();
    const std::string offer = browser.call("rawOffer", {"b", "idle", json::object()});
    // Setting a remote offer makes the library produce the answer by itself, which reaches the
    // promise through onLocalDescription.
    pc->setRemoteDescription(rtc::Description(offer, "offer"));
    auto answerText = answer.get_future();
    ASSERT_EQ(answerText.wait_for(15s), std::future_status::ready);
    browser.call("rawSetAnswer", json::array({"b", answerText.get()}));
    size_t mark = from;
    // Feeds browser candidates until the channel opens; with no events at all, 100 waits of 200 ms
    // end the loop after about 20 s.
    for (int i = 0; i < 100; ++i)
    {
        auto event = browser.waitEvent([](const json& e) { return e.value("type", "") == "candidate"; }, 200ms, mark);
        std::unique_lock lock(mutex);
        if (channel)
            break;
        // Released before the library is called, since its callbacks take the same mutex.
        lock.unlock();
        if (!event)
            continue;
        mark = browser.mark();
        pc->addRemoteCandidate(
            rtc::Candidate((*event)["candidate"].get<std::string>(), (*event)["mid"].get<std::string>()));
    }
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return channel != nullptr; }));
    }

    const size_t idleFrom = browser.mark();
    std::this_thread::sleep_for(holdTime());
    {
        std::lock_guard lock(mutex);
        // Covers the whole run, set-up included, whereas the browser's states are checked only
        // from the start of the idle time.
        EXPECT_EQ(std::count(states.begin(), states.end(), State::Failed), 0);
    }
    const auto browserStates = browser.collectEvents(
        [](const json& e) {
            const auto state = e.value("state", "");
            return e.value("type", "") == "state" && (state == "failed" || state == "closed");
        },
        1, 100ms, idleFrom);
    EXPECT_TRUE(browserStates.empty()) << json(browserStates).dump();

    // Reliable both ways: each message arrives however many tries it takes.
    const size_t before = browser.mark();
    channel->send(std::string("still here"));
    EXPECT_TRUE(browser.waitEvent([](const json& e) { return e.value("type", "") == "message"; }, 15s, before));
    browser.call("rawSend", {"b", "idle", "and here"});
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, 15s, [&] { return !received.empty(); }));
    }
    // The callbacks refer to locals declared after pc, which are destroyed before it, so they are
    // detached first; closing then reports to none of them.
    channel->resetCallbacks();
    pc->resetCallbacks();
    pc->close();
}

}  // namespace
}  // namespace lumbrane::test
