// Usage: peer_loss_bench [--seconds N]
// Two of our peer connections (a reliable ordered data channel and an Opus track) on loopback
// while the namespace's input drops 1 %, 5 % and 20 % of UDP datagrams at random (nftables),
// each for --seconds (default 75: past two consent periods): the set-up time under that loss,
// whether a side failed, the channel messages delivered in order once the loss ends, and the
// audio frames that arrived against the share the loss leaves. Last, 100 % loss: how long
// each side takes to report the link failed. Needs a namespace of its own:
//   tests/support/own-netns.sh ./build/tools/bench/peer_loss_bench

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "BenchArgs.h"
#include "lossy/support/LossyPair.h"
#include "support/LossyNetwork.h"

namespace {

using namespace std::chrono_literals;
using lumbrane::test::LossyNetwork;
using lumbrane::test::LossyPair;
using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point from, Clock::time_point to = Clock::now())
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

void lossyRun(LossyNetwork& net, int perMille, std::chrono::seconds duration)
{
    if (!net.setLoss(perMille))
    {
        std::printf("%5.1f %%  nft refused the rule\n", perMille / 10.0);
        return;
    }
    LossyPair pair;
    const auto began = Clock::now();
    if (!pair.open(20s))
    {
        std::printf("%5.1f %%  not open within 20 s\n", perMille / 10.0);
        return;
    }
    const long long setUp = msSince(began);
    const auto sent = pair.traffic(duration);
    const bool failed = pair.anyFailed();
    net.setLoss(0);
    pair.waitUntil(20s, [&] { return pair.messagesReceived == sent.messages || !pair.disorder.empty(); });
    std::lock_guard lock(pair.mutex);
    const double share = sent.frames ? double(pair.audioReceived.load()) / sent.frames : 0.0;
    std::printf("%5.1f %%  %8lld %7s %6d/%-6d %-9s %6d/%-6d %6.3f %6.3f\n", perMille / 10.0, setUp,
                failed ? "FAILED" : "up", pair.messagesReceived, sent.messages,
                pair.disorder.empty() ? "in order" : "DISORDER", pair.audioReceived.load(), sent.frames, share,
                1.0 - perMille / 1000.0);
}

void totalLoss(LossyNetwork& net)
{
    net.setLoss(0);
    LossyPair pair;
    if (!pair.open(10s))
    {
        std::printf("100 %%: not open\n");
        return;
    }
    std::this_thread::sleep_for(1s);
    net.setLoss(1000);
    const auto cut = Clock::now();
    pair.waitUntil(60s, [&] {
        return pair.offererFailedAt != Clock::time_point{} && pair.answererFailedAt != Clock::time_point{};
    });
    std::lock_guard lock(pair.mutex);
    auto after = [&](Clock::time_point at) {
        return at == Clock::time_point{} ? std::string("none in 60 s") : std::to_string(msSince(cut, at)) + " ms";
    };
    std::printf("100 %% loss from the cut: offerer failed after %s, answerer after %s\n",
                after(pair.offererFailedAt).c_str(), after(pair.answererFailedAt).c_str());
    net.setLoss(0);
}

}  // namespace

int main(int argc, char** argv)
{
    long seconds = 75;
    if (!bench::parseCounts(argc, argv, {{"--seconds", &seconds}}, 3600))
    {
        std::fprintf(stderr, "Usage: peer_loss_bench [--seconds N]\n");
        return 2;
    }
    if (const auto why = LossyNetwork::unavailableReason(); !why.empty())
    {
        std::fprintf(stderr, "peer_loss_bench: %s\n", why.c_str());
        return 2;
    }
    LossyNetwork net;
    std::printf("our peer connections on loopback, %ld s of traffic per loss (a channel message and a 20 ms "
                "frame every 20 ms)\n",
                seconds);
    std::printf("%7s  %8s %7s %13s %-9s %13s %6s %6s\n", "loss", "open_ms", "link", "messages", "order",
                "frames", "share", "expect");
    for (int perMille : {10, 50, 200})
        lossyRun(net, perMille, std::chrono::seconds(seconds));
    totalLoss(net);
    return 0;
}
