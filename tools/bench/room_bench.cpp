// Usage: room_bench [--runs N] [--members N]
// How long the sender thread's sendAudio takes while members join and leave a room: a 5 ms
// sender hands one Opus packet per period to a RoomHost (and, in the second part, to a
// RoomClient in the host's room) while --members members (default 16) join at once, answer
// the room's calls and later leave. Prints per-call p50 / p99 / max at rest (before the joins,
// and with every member in), during the joins and during the leaves, and the time from the
// first join until every member hears the room, and the process's threads with every member in
// (in the host's part each member makes four peer connections: its data link and the call it
// answers, and the host's ends of both). Needs a loopback-only network:
//   unshare -n bash -c 'ip link set lo up && ./build/tools/bench/room_bench'

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sys/resource.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <rtc/configuration.hpp>

#include "net/OpusEncoderHandle.h"
#include "net/RoomCode.h"
#include "room/RoomClient.h"
#include "room/RoomHost.h"
#include "room/RoomOptions.h"
#include "room/support/RoomMember.h"
#include "support/PeerServerProcess.h"
#include "support/WaitUntil.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using lumbrane::test::EventLog;
using lumbrane::test::RoomMember;
using lumbrane::test::waitUntil;

constexpr auto period = 5ms;
constexpr auto restTime = 2s;
constexpr auto joinLimit = 60s;

struct Options
{
    int runs = 3;
    int members = 16;
};

Options parse(int argc, char** argv)
{
    Options options;
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const std::string flag = argv[i];
        if (flag == "--runs")
            options.runs = std::max(1, std::atoi(argv[i + 1]));
        else if (flag == "--members")
            options.members = std::clamp(std::atoi(argv[i + 1]), 1, 16);
    }
    return options;
}

enum Phase
{
    idle,
    restEmpty,
    joining,
    restFull,
    leaving,
    phaseCount
};

const char* phaseNames[phaseCount] = {"", "at rest, empty", "during joins", "at rest, full", "during leaves"};

// The engine's sender thread: one 5 ms Opus packet per period, each sendAudio timed and
// filed under the phase that was current when it started.
class Sender
{
public:
    using Send = std::function<void(const std::uint8_t*, std::size_t, std::uint32_t)>;

    explicit Sender(Send send) : send_(std::move(send))
    {
        for (auto& samples : samples_)
            samples.reserve(1 << 16);
        lumbrane::OpusEncoderHandle encoder;
        std::string error;
        lumbrane::OpusEncoderHandle::Settings settings;
        settings.lowDelay = true;
        if (!encoder.init(settings, error))
            throw std::runtime_error("opus: " + error);
        std::vector<float> pcm(240 * 2);
        for (size_t i = 0; i < pcm.size(); ++i)
            pcm[i] = 0.3f * static_cast<float>(std::sin(0.05 * static_cast<double>(i / 2)));
        packet_.resize(1500);
        packet_.resize(static_cast<size_t>(std::max(0, encoder.encode(pcm.data(), 240, packet_.data(), 1500))));
        thread_ = std::thread([this] { run(); });
    }

    ~Sender()
    {
        running_ = false;
        thread_.join();
    }

    void setPhase(Phase phase) { phase_ = phase; }
    // Only once the sender stopped.
    std::vector<double> samples(Phase phase) const { return samples_[phase]; }
    // The calls during which the scheduler took the thread off its core.
    std::vector<double> preempted(Phase phase) const { return preempted_[phase]; }
    // The longest call the thread ran through on its core.
    double longestUnpreempted(Phase phase) const { return longest_[phase]; }
    // The calls during which the thread had to wait (a lock, a full pipe).
    size_t blocked(Phase phase) const { return blocked_[phase].size(); }

private:
    void run()
    {
        std::uint32_t timestamp = 0;
        auto due = Clock::now();
        while (running_)
        {
            const Phase phase = phase_;
            const auto [switchesBefore, blockedBefore] = switches();
            const auto start = Clock::now();
            send_(packet_.data(), packet_.size(), timestamp);
            const auto took = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
            samples_[phase].push_back(took);
            const auto [involuntary, voluntary] = switches();
            if (voluntary != blockedBefore)
                blocked_[phase].push_back(took);
            if (involuntary != switchesBefore)
                preempted_[phase].push_back(took);
            else
                longest_[phase] = std::max(longest_[phase], took);
            timestamp += 240;
            due += period;
            if (Clock::now() > due + 200ms)
                due = Clock::now();
            std::this_thread::sleep_until(due);
        }
    }

    Send send_;
    std::vector<std::uint8_t> packet_;
    std::atomic<Phase> phase_{idle};
    std::atomic<bool> running_{true};
    // Involuntary (preempted) and voluntary (blocked) context switches of this thread so far.
    static std::pair<long, long> switches()
    {
        rusage usage{};
        getrusage(RUSAGE_THREAD, &usage);
        return {usage.ru_nivcsw, usage.ru_nvcsw};
    }

    std::vector<double> samples_[phaseCount];
    std::vector<double> preempted_[phaseCount];
    std::vector<double> blocked_[phaseCount];
    double longest_[phaseCount] = {};
    std::thread thread_;
};

struct Figures
{
    double p50 = 0, p99 = 0, max = 0;
    size_t calls = 0;
    // Of those, the calls the thread was preempted in, and the longest of them.
    size_t preempted = 0;
    double preemptedMax = 0;
    double unpreemptedMax = 0;
    size_t blocked = 0;
};

Figures figuresOf(std::vector<double> values)
{
    Figures f;
    if (values.empty())
        return f;
    std::sort(values.begin(), values.end());
    const auto at = [&](double q) { return values[std::min(values.size() - 1, static_cast<size_t>(q * values.size()))]; };
    f.p50 = at(0.50);
    f.p99 = at(0.99);
    f.max = values.back();
    f.calls = values.size();
    return f;
}

struct RunResult
{
    Figures phases[phaseCount];
    double joinMs = -1;
    bool complete = false;
    // Threads of the whole process at rest with every member in.
    size_t threads = 0;
};

size_t processThreads()
{
    size_t count = 0;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error))
        ++count;
    return count;
}

lumbrane::RoomOptions roomOptions(const lumbrane::test::PeerServerProcess& server, const std::string& code,
                                  const std::string& nickname)
{
    lumbrane::RoomOptions o;
    o.serverUrl = server.url();
    o.key = "peerjs";
    o.roomCode = code;
    o.nickname = nickname;
    o.streamName = nickname;
    o.mode = "ultra-low";
    o.frameMs = 5;
    o.listen = false;
    return o;
}

// Every member has an open call whose offer came from `caller` (any caller when empty).
bool everyMemberHears(const std::vector<std::unique_ptr<RoomMember>>& members, const std::string& notFrom)
{
    for (const auto& m : members)
    {
        bool hears = false;
        for (const auto& offer : m->events.matching(EventLog::kind("offer")))
        {
            if (!notFrom.empty() && offer["src"] == notFrom)
                continue;
            const std::string id = offer["connectionId"];
            hears = hears || !m->events
                                  .matching([&](const nlohmann::json& e) {
                                      return e.value("kind", "") == "callOpen" && e["connectionId"] == id;
                                  })
                                  .empty();
        }
        if (!hears)
            return false;
    }
    return true;
}

// One run: a room already running, whose sendAudio the sender calls; members join, are
// heard, and leave. `notFrom` is the host's peer id when the measured room is a client, whose
// calls are the ones to wait for.
template <typename Room>
RunResult measure(Room& room, const lumbrane::test::PeerServerProcess& server, const std::string& hostId,
                  const std::string& notFrom, int memberCount, const std::function<int()>& peers)
{
    RunResult result;
    std::vector<std::unique_ptr<RoomMember>> members;
    RoomMember::Options answering;
    answering.answerCalls = true;
    for (int i = 0; i < memberCount; ++i)
        members.push_back(std::make_unique<RoomMember>(server.url(), hostId, answering));
    for (auto& m : members)
        if (!m->registered())
            return result;

    Sender sender([&](const std::uint8_t* p, std::size_t n, std::uint32_t t) { room.sendAudio(p, n, t); });
    sender.setPhase(restEmpty);
    std::this_thread::sleep_for(restTime);

    sender.setPhase(joining);
    const auto joinStart = Clock::now();
    // The host lets only so many links be opening at once: the members come in waves of that.
    const int wave = static_cast<int>(lumbrane::RoomHost::maxPendingLinks);
    for (int first = 0; first < memberCount; first += wave)
    {
        std::vector<std::thread> joins;
        for (int i = first; i < std::min(memberCount, first + wave); ++i)
            joins.emplace_back([&, i] {
                if (members[i]->join(joinLimit))
                    members[i]->greet("member " + std::to_string(i), true);
            });
        for (auto& t : joins)
            t.join();
    }
    result.complete = waitUntil([&] { return everyMemberHears(members, notFrom); }, joinLimit);
    result.joinMs = std::chrono::duration<double, std::milli>(Clock::now() - joinStart).count();

    sender.setPhase(restFull);
    std::this_thread::sleep_for(restTime);
    result.threads = processThreads();

    sender.setPhase(leaving);
    {
        std::vector<std::thread> leaves;
        for (auto& m : members)
            leaves.emplace_back([&m] { m->leaveLinks(); });
        for (auto& t : leaves)
            t.join();
    }
    waitUntil([&] { return peers() == 0; }, 30s);
    std::this_thread::sleep_for(300ms);
    sender.setPhase(idle);
    members.clear();
    // Destroying the members ends the calls the room still held to them.
    std::this_thread::sleep_for(200ms);
    for (int p = restEmpty; p < phaseCount; ++p)
    {
        result.phases[p] = figuresOf(sender.samples(static_cast<Phase>(p)));
        const auto preempted = sender.preempted(static_cast<Phase>(p));
        result.phases[p].preempted = preempted.size();
        if (!preempted.empty())
            result.phases[p].preemptedMax = *std::max_element(preempted.begin(), preempted.end());
        result.phases[p].unpreemptedMax = sender.longestUnpreempted(static_cast<Phase>(p));
        result.phases[p].blocked = sender.blocked(static_cast<Phase>(p));
    }
    return result;
}

void print(const char* who, int run, const RunResult& r)
{
    std::printf("%s run %d: joins heard after %.0f ms%s; %zu threads in the process with every member in\n", who, run,
                r.joinMs, r.complete ? "" : " (INCOMPLETE)", r.threads);
    for (int p = restEmpty; p < phaseCount; ++p)
        std::printf("  sendAudio %-16s p50 %8.1f us  p99 %8.1f us  max %8.1f us  (%zu calls; %zu preempted, "
                    "longest %.1f us; longest not preempted %.1f us; %zu waited)\n",
                    phaseNames[p], r.phases[p].p50, r.phases[p].p99, r.phases[p].max, r.phases[p].calls,
                    r.phases[p].preempted, r.phases[p].preemptedMax, r.phases[p].unpreemptedMax, r.phases[p].blocked);
    std::fflush(stdout);
}

void summary(const char* who, const std::vector<RunResult>& runs)
{
    double joinsMax = 0, restMax = 0, joinsP99 = 0;
    std::vector<double> joinTimes;
    for (const auto& r : runs)
    {
        joinsMax = std::max({joinsMax, r.phases[joining].max, r.phases[leaving].max});
        joinsP99 = std::max(joinsP99, r.phases[joining].p99);
        restMax = std::max({restMax, r.phases[restEmpty].max, r.phases[restFull].max});
        joinTimes.push_back(r.joinMs);
    }
    std::sort(joinTimes.begin(), joinTimes.end());
    std::printf("%s: worst sendAudio during joins/leaves %.2f ms, at rest %.2f ms (ratio %.1f); worst p99 during "
                "joins %.3f ms; joins heard after %.0f-%.0f ms\n",
                who, joinsMax / 1000.0, restMax / 1000.0, restMax > 0 ? joinsMax / restMax : 0.0, joinsP99 / 1000.0,
                joinTimes.front(), joinTimes.back());
}

}  // namespace

int main(int argc, char** argv)
{
    const Options options = parse(argc, argv);
    lumbrane::setRtcConfigurationAdjuster([](rtc::Configuration& c) { c.enableLoopbackOnly = true; });
    lumbrane::test::PeerServerProcess server;

    std::vector<RunResult> hostRuns;
    for (int run = 1; run <= options.runs; ++run)
    {
        const std::string code = lumbrane::generateRoomCode();
        lumbrane::RoomHost host;
        host.create(roomOptions(server, code, "Host"));
        if (!waitUntil([&] { return host.status.load() == 2; }, 15s))
        {
            std::printf("host run %d: the room did not open\n", run);
            return 1;
        }
        hostRuns.push_back(measure(host, server, "lumbrane-" + code, "", options.members,
                                   [&] { return host.peerCount.load(); }));
        print("host", run, hostRuns.back());
        host.leave();
    }

    std::vector<RunResult> clientRuns;
    for (int run = 1; run <= options.runs; ++run)
    {
        const std::string code = lumbrane::generateRoomCode();
        lumbrane::RoomHost host;
        host.create(roomOptions(server, code, "Host"));
        lumbrane::RoomClient client;
        if (!waitUntil([&] { return host.status.load() == 2; }, 15s))
            return 1;
        client.join(roomOptions(server, code, "Client"));
        if (!waitUntil([&] { return client.status.load() == 2; }, 15s))
        {
            std::printf("client run %d: did not join\n", run);
            return 1;
        }
        // The client counts as one member of the host's room.
        clientRuns.push_back(measure(client, server, "lumbrane-" + code, "lumbrane-" + code, options.members,
                                     [&] { return host.peerCount.load() - 1; }));
        print("client", run, clientRuns.back());
        client.leave();
        host.leave();
    }

    summary("host", hostRuns);
    summary("client", clientRuns);
    lumbrane::setRtcConfigurationAdjuster(nullptr);
    return 0;
}
