#include "lossy/support/LossyPair.h"
#include "support/LossyNetwork.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace lumbrane::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using State = rtc::PeerConnection::State;

// LUMBRANE_RTC_LOG=5 (or 6 with libnice's own lines) prints the library's log with times.
struct LogFromEnvironment
{
    LogFromEnvironment()
    {
        const char* level = std::getenv("LUMBRANE_RTC_LOG");
        if (!level)
            return;
        static const auto start = Clock::now();
        rtc::InitLogger(static_cast<rtc::LogLevel>(std::atoi(level)), [](rtc::LogLevel, std::string line) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
            std::fprintf(stderr, "%7lld %s\n", static_cast<long long>(ms), line.c_str());
        });
    }
} logFromEnvironment;

// Seconds of traffic per case (LUMBRANE_LOSS_SECONDS changes it); peer_loss_bench runs 75 s.
std::chrono::milliseconds trafficTime()
{
    if (const char* s = std::getenv("LUMBRANE_LOSS_SECONDS"))
        return std::chrono::seconds(std::atoi(s));
    return 35s;
}

class PeerConnectionLoss : public ::testing::TestWithParam<int>
{
};

// Set up and carried under loss: the call opens (ICE and DTLS retransmit what they lose), stays
// up past the first consent periods, the channel delivers every message in order, and audio
// arrives at the share the loss leaves.
TEST_P(PeerConnectionLoss, LinkRidesOutRandomLoss)
{
    if (const auto why = LossyNetwork::unavailableReason(); !why.empty())
        GTEST_SKIP() << why;
    const int perMille = GetParam();
    LossyNetwork net;
    ASSERT_TRUE(net.setLoss(perMille));
    LossyPair pair;
    const auto began = Clock::now();
    ASSERT_TRUE(pair.open(20s)) << "not open under " << perMille / 10.0 << " % loss";
    const auto setUp = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);

    const auto sent = pair.traffic(trafficTime());
    EXPECT_FALSE(pair.anyFailed()) << "a side failed under " << perMille / 10.0 << " % loss";

    // The channel is reliable: everything arrives once the loss ends, in order.
    ASSERT_TRUE(net.setLoss(0));
    EXPECT_TRUE(pair.waitUntil(20s, [&] { return pair.messagesReceived == sent.messages || !pair.disorder.empty(); }))
        << pair.messagesReceived << " of " << sent.messages << " messages";
    std::lock_guard lock(pair.mutex);
    EXPECT_EQ(pair.disorder, "");
    // Each frame is one datagram lost on its own draw; the bound leaves room for a loaded machine.
    const double expected = sent.frames * (1.0 - perMille / 1000.0);
    EXPECT_GE(pair.audioReceived.load(), int(expected * 0.9)) << "of " << sent.frames << " frames";
    std::printf("%.1f %% loss: open in %lld ms, %d messages, %d of %d frames\n", perMille / 10.0,
                static_cast<long long>(setUp.count()), pair.messagesReceived, pair.audioReceived.load(), sent.frames);
}

INSTANTIATE_TEST_SUITE_P(Loss, PeerConnectionLoss, ::testing::Values(10, 50, 200),
                         [](const auto& info) { return std::to_string(info.param / 10) + "Percent"; });

// A path that loses everything ends the call on both sides once consent has run out (30 s after
// the last response), not before, and within a bounded margin after.
TEST(PeerConnectionLossTotal, BothSidesFailSoonAfterConsentRunsOut)
{
    if (const auto why = LossyNetwork::unavailableReason(); !why.empty())
        GTEST_SKIP() << why;
    LossyNetwork net;
    LossyPair pair;
    ASSERT_TRUE(pair.open(10s));
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(net.setLoss(1000));
    const auto cut = Clock::now();
    EXPECT_TRUE(pair.waitUntil(45s, [&] {
        return pair.offererFailedAt != Clock::time_point{} && pair.answererFailedAt != Clock::time_point{};
    }));
    std::lock_guard lock(pair.mutex);
    for (auto [who, at] : {std::pair{"offerer", pair.offererFailedAt}, std::pair{"answerer", pair.answererFailedAt}})
    {
        if (at == Clock::time_point{})
            continue;
        const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(at - cut);
        std::printf("%s failed %lld ms after the cut\n", who, static_cast<long long>(after.count()));
        EXPECT_GE(after, 20s) << who;
        EXPECT_LE(after, 40s) << who;
    }
}

// A side that gives the link up tells the other through loss (its close alert goes more than
// once), long before the other's consent would run out.
TEST(PeerConnectionLossClose, ThePeerLearnsOfACloseAtOnce)
{
    if (const auto why = LossyNetwork::unavailableReason(); !why.empty())
        GTEST_SKIP() << why;
    LossyNetwork net;
    ASSERT_TRUE(net.setLoss(50));
    LossyPair pair;
    ASSERT_TRUE(pair.open(20s));
    pair.offerer->close();
    const auto closed = Clock::now();
    EXPECT_TRUE(pair.waitUntil(5s, [&] {
        return !pair.answererStates.empty() &&
               (pair.answererStates.back() == State::Closed || pair.answererStates.back() == State::Failed);
    }));
    std::printf("the answerer ended %lld ms after the offerer closed\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - closed).count()));
}

// A call with nothing to send for longer than consent lasts (a paused sender, no data channel)
// stays up under loss: each side still hears the other.
TEST(PeerConnectionLossIdle, AnIdleCallOutlastsConsent)
{
    if (const auto why = LossyNetwork::unavailableReason(); !why.empty())
        GTEST_SKIP() << why;
    LossyNetwork net;
    ASSERT_TRUE(net.setLoss(200));
    LossyPair pair(false);
    ASSERT_TRUE(pair.open(20s));
    EXPECT_FALSE(pair.waitUntil(trafficTime(), [&] {
        return pair.offererFailedAt != Clock::time_point{} || pair.answererFailedAt != Clock::time_point{};
    })) << "an idle call failed";
}

}  // namespace
}  // namespace lumbrane::test
