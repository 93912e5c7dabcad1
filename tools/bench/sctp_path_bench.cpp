// Usage: sctp_path_bench [--mib N] [--runs N]
// Reliable ordered data channel throughput over paths with a round trip, in one process: two
// of our SCTP transports back to back over the in-memory pipe of the SCTP tests, which holds
// every datagram for the path's one-way delay (0, 5, 20 and 50 ms). Per path and run, N MiB
// (default 8) go from one end to the other in 64 KiB messages, the sender keeping 4 to 16
// queued; it prints MiB/s from the first send to the last byte in (slow start included) and
// the most payload unacknowledged at any moment, as the median over the runs (default 3).
// Needs no network.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "BenchArgs.h"
#include "rtc/support/SctpPeer.hpp"

namespace {

using namespace std::chrono_literals;
using namespace rtc::impl;
using namespace rtc::impl::test;

constexpr std::array<int, 4> kOneWayMs{0, 5, 20, 50};
constexpr size_t kMessage = 64 * 1024;

struct Options
{
    size_t mib = 8;
    int runs = 3;
};

struct Result
{
    double mibPerSecond = 0;
    size_t peakUnacked = 0;
    bool complete = false;
};

Result runPath(std::chrono::milliseconds oneWay, size_t total)
{
    SctpPeer a, b;
    SctpTransport::Config config;
    config.localMaxMessageSize = config.remoteMaxMessageSize = 1024 * 1024;
    connectPeers(a, b, config, config, oneWay);
    Result result;
    if (!waitUntil([&] { return a.state == Transport::State::Connected && b.state == Transport::State::Connected; },
                   10s))
    {
        a.release();
        b.release();
        return result;
    }
    auto channel = a.create("path");
    if (!waitUntil([&] { return b.incomingCount() > 0 && channel->isOpen(); }, 10s))
    {
        a.release();
        b.release();
        return result;
    }

    auto flight = Flight::track(a, b);
    auto probe = b.incomingProbe(0);
    const rtc::binary message = pattern(kMessage, 1);
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + 120s;
    size_t sent = 0;
    while (sent < total && std::chrono::steady_clock::now() < deadline)
    {
        if (channel->bufferedAmount() >= 16 * kMessage)
        {
            std::this_thread::sleep_for(1ms);
            continue;
        }
        channel->send(message);
        sent += kMessage;
    }
    const size_t messages = sent / kMessage;
    result.complete = waitUntil([&] { return probe->messageCount() == messages; },
                                std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration(1s))));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.mibPerSecond = static_cast<double>(probe->messageCount() * kMessage) / (1024.0 * 1024.0) / seconds;
    result.peakUnacked = flight->peak();
    EventLoop::instance().invokeSync([&] {
        a.pipe->setFilter(nullptr);
        b.pipe->setFilter(nullptr);
    });
    channel->resetCallbacks();
    a.release();
    b.release();
    return result;
}

template <typename T>
T median(std::vector<T> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

bool parse(int argc, char** argv, Options& options)
{
    long mib = static_cast<long>(options.mib), runs = options.runs;
    if (!bench::parseCounts(argc, argv, {{"--mib", &mib}, {"--runs", &runs}}, 1024))
        return false;
    options.mib = static_cast<size_t>(mib);
    options.runs = static_cast<int>(runs);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parse(argc, argv, options))
    {
        std::fprintf(stderr, "Usage: sctp_path_bench [--mib N] [--runs N]\n");
        return 2;
    }
    std::printf("SCTP over an in-memory path, %zu MiB in 64 KiB messages, median of %d runs\n", options.mib,
                options.runs);
    std::printf("  %-8s %9s %14s\n", "rtt_ms", "MiB/s", "peak_unacked");
    for (const int oneWay : kOneWayMs)
    {
        std::vector<double> rates;
        std::vector<size_t> peaks;
        bool complete = true;
        for (int run = 0; run < options.runs; ++run)
        {
            const Result result = runPath(std::chrono::milliseconds(oneWay), options.mib * 1024 * 1024);
            rates.push_back(result.mibPerSecond);
            peaks.push_back(result.peakUnacked);
            complete = complete && result.complete;
        }
        std::printf("  %-8d %9.1f %11zu KiB%s\n", 2 * oneWay, median(rates), median(peaks) / 1024,
                    complete ? "" : "  (not all arrived within 120 s)");
    }
    return 0;
}
