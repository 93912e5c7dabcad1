#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <rtc/configuration.hpp>

#include "net/RandomId.h"
#include "room/RoomClient.h"
#include "room/RoomHost.h"
#include "room/support/AudioPump.h"
#include "room/support/RoomMember.h"
#include "support/PeerServerProcess.h"

namespace lumbrane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using test::AudioPump;
using test::PeerServerProcess;
using test::RoomMember;

// How long members keep joining and leaving, and how many rounds each may take at most.
// Under ThreadSanitizer a round takes several times longer, so the time ends it first.
constexpr auto churnTime = 30s;
constexpr int maxRounds = 12;
// Past this the run has hung (a deadlock): the watchdog ends the process.
constexpr auto hangLimit = 240s;

constexpr auto senderFrame = 5ms;

// Every callback of one room, and those that run while it is left: from the moment its leave
// returned until its next join or create begins. Nothing of a left room may run then.
class CallbackTally
{
public:
    template <typename Room>
    void attach(Room& room)
    {
        room.onStatus = [this](auto value, const std::string& text) {
            hit("status", std::to_string(static_cast<int>(value)) + " " + text);
            if (static_cast<int>(value) == 2)
                ++connected;
        };
        room.onListenerCount = [this](int count) { hit("listeners", std::to_string(count)); };
        if constexpr (requires { room.onPeerCount; })
            room.onPeerCount = [this](int count) {
                hit("peers", std::to_string(count));
                // Reported under the host's mutex, so never two at once.
                if (count > mostPeers)
                    mostPeers = count;
            };
        room.onRemoteStreamStarted = [this](const std::string& id, const json&) {
            hit("started", id);
            ++started;
        };
        room.onRemoteAudio = [this](const std::string& id, const float*, int frames) {
            hit("audio", id);
            audioFrames += frames;
        };
        room.onRemoteStreamEnded = [this](const std::string& id) { hit("ended", id); };
        room.onFileMessage = [this](const std::string& from, const json&) { hit("file-message", from); };
        room.onFileChunk = [this](const std::string& from, const json::binary_t&) { hit("file-chunk", from); };
    }

    void opening() { left_ = false; }
    void left() { left_ = true; }

    std::vector<std::string> late() const
    {
        std::lock_guard lock(mutex_);
        return late_;
    }

    std::atomic<int> connected{0};
    std::atomic<int> mostPeers{0};
    std::atomic<int> started{0};
    std::atomic<long> audioFrames{0};

private:
    // Looked at again after an occasional pause, so that a callback which began in time but
    // which leave did not wait for is caught too.
    void hit(std::string_view kind, std::string_view detail)
    {
        bool late = left_;
        if (!late && ++calls_ % 16 == 0)
        {
            std::this_thread::sleep_for(2ms);
            late = left_;
        }
        if (!late)
            return;
        std::lock_guard lock(mutex_);
        late_.push_back(std::string(kind) + ": " + std::string(detail));
    }

    std::atomic<bool> left_{true};
    std::atomic<unsigned> calls_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> late_;
};

// Sleeps in short steps, so a stop request is heard at once.
bool napUnless(const std::atomic<bool>& stop, Clock::duration span)
{
    const auto until = Clock::now() + span;
    while (!stop && Clock::now() < until)
        std::this_thread::sleep_for(std::min<Clock::duration>(10ms, until - Clock::now()));
    return !stop;
}

bool waitUnless(const std::atomic<bool>& stop, Clock::duration timeout, const std::function<bool()>& done)
{
    const auto until = Clock::now() + timeout;
    while (!stop && !done() && Clock::now() < until)
        std::this_thread::sleep_for(10ms);
    return done();
}

class Dice
{
public:
    explicit Dice(std::uint32_t seed) : engine_(seed) {}
    bool coin() { return std::uniform_int_distribution<int>(0, 1)(engine_) == 1; }
    int upTo(int n) { return std::uniform_int_distribution<int>(0, n - 1)(engine_); }
    Clock::duration between(std::chrono::milliseconds low, std::chrono::milliseconds high)
    {
        return std::chrono::milliseconds(std::uniform_int_distribution<long>(low.count(), high.count())(engine_));
    }

private:
    std::mt19937 engine_;
};

// Ends the process when the run has not finished in time, naming what each worker was doing.
class Watchdog
{
public:
    explicit Watchdog(std::function<std::string()> describe)
        : thread_([this, describe = std::move(describe)] {
              std::unique_lock lock(mutex_);
              if (!done_cv_.wait_for(lock, hangLimit, [this] { return done_; }))
              {
                  std::cerr << "room stress: still running after " << hangLimit.count() << " s, a deadlock?\n"
                            << describe() << std::endl;
                  std::abort();
              }
          })
    {
    }
    ~Watchdog()
    {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        done_cv_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    std::thread thread_;
};

// One of our clients: joins, stays a while switching listening and sending file messages,
// leaves, waits, and again; its sender thread hands it audio all along.
struct ClientSeat
{
    explicit ClientSeat(std::uint32_t seed) : dice(seed) { tally.attach(room); }

    void startSending(double hz)
    {
        pump = std::make_unique<AudioPump>(
            [this](const std::uint8_t* data, std::size_t size, std::uint32_t timestamp) {
                room.sendAudio(data, size, timestamp);
            },
            hz, senderFrame);
    }

    void rounds(const RoomOptions& base, const std::atomic<bool>& stop, Clock::time_point until)
    {
        for (int round = 0; round < maxRounds && !stop && Clock::now() < until; ++round)
        {
            stage = "joining";
            auto options = base;
            options.listen = dice.coin();
            tally.opening();
            room.join(options);
            stage = "connecting";
            // One round in three leaves at once or half way through connecting.
            if (dice.upTo(3) == 0)
                napUnless(stop, dice.between(0ms, 400ms));
            else
                stay(options, round, stop);
            stage = "leaving";
            room.leave();
            tally.left();
            checkIdle("right after leave");
            stage = "idle";
            // Late reports of the old room would land here.
            std::this_thread::sleep_for(dice.between(100ms, 400ms));
            checkIdle("while left");
        }
        stage = "done";
    }

    void stay(RoomOptions& options, int round, const std::atomic<bool>& stop)
    {
        waitUnless(stop, 10s, [&] { return room.status.load() == 2 || room.status.load() == 3; });
        stage = "in the room";
        for (int step = 0; step < 6 && napUnless(stop, dice.between(50ms, 300ms)); ++step)
        {
            switch (dice.upTo(3))
            {
            case 0:
                options.listen = !options.listen;
                room.setListen(options.listen);
                break;
            case 1:
                room.send({{"type", "file-meta"}, {"transferId", round * 10 + step}, {"name", "x"}, {"size", 1}});
                break;
            default:
                room.getPresence();
                room.bufferedAmount();
            }
        }
    }

    // A left client holds nothing of its room: idle, no calls, no member list.
    void checkIdle(const char* when)
    {
        const int status = room.status.load();
        const int listeners = room.listenerCount.load();
        const size_t presence = room.getPresence().size();
        if (status == 0 && listeners == 0 && presence == 2)
            return;
        faults.push_back(std::string(when) + ": status " + std::to_string(status) + ", listeners " +
                         std::to_string(listeners) + ", presence entries " + std::to_string(presence));
    }

    Dice dice;
    CallbackTally tally;
    std::atomic<const char*> stage{"not started"};
    std::vector<std::string> faults;
    // Declared after the tally it reports to, so it goes first.
    RoomClient room;
    std::unique_ptr<AudioPump> pump;
};

// A member made of bare links: joins, greets, maybe calls the host or hangs up on the host's
// call, and goes in one of several ways, some of them rude.
struct MemberSeat
{
    explicit MemberSeat(std::uint32_t seed) : dice(seed) {}

    void rounds(const std::string& serverUrl, const std::string& hostId, const std::atomic<bool>& stop,
                Clock::time_point until)
    {
        for (int round = 0; round < maxRounds && !stop && Clock::now() < until; ++round)
        {
            stage = "registering";
            auto member = std::make_unique<RoomMember>(serverUrl, hostId, RoomMember::Options{"binary", true});
            if (!member->registered())
                continue;
            stage = "joining";
            if (!member->join(5s))
                continue;
            ++joined;
            member->greet("member " + std::to_string(round), dice.coin());
            if (dice.coin())
                member->callHost({{"name", "member tone"}, {"mode", "compatible"}, {"frameMs", 20}});
            stage = "in the room";
            napUnless(stop, dice.between(200ms, 1200ms));
            stage = "going";
            switch (dice.upTo(6))
            {
            case 0:
                // A LEAVE reaches the host while the member's link is still up.
                member->signal("LEAVE", json::object());
                break;
            case 1:
                // A second link replaces the first, which then closes.
                member->join(5s);
                member->dropOldestLink();
                break;
            case 2:
                // A data offer the host cannot accept.
                member->signal("OFFER", {{"type", "data"},
                                         {"connectionId", "dc_" + randomId(10)},
                                         {"serialization", "binary"},
                                         {"sdp", {{"type", "offer"}, {"sdp", "v=0\r\nnot an offer\r\n"}}}});
                break;
            case 3:
                // Hangs up on the host's call to it.
                for (const auto& offer : member->events.matching(test::EventLog::kind("offer")))
                    member->dropCall(offer["connectionId"]);
                break;
            case 4:
                // Comes back under its peer id while the old program's links linger, then
                // those go too.
                member->dropSignaling();
                napUnless(stop, 200ms);
                {
                    RoomMember::Options again{"binary", true, member->id()};
                    auto back = std::make_unique<RoomMember>(serverUrl, hostId, again);
                    if (back->registered() && back->join(5s))
                    {
                        back->greet("member " + std::to_string(round) + " again", true);
                        napUnless(stop, dice.between(0ms, 600ms));
                    }
                    member.reset();
                    napUnless(stop, dice.between(0ms, 400ms));
                    member = std::move(back);
                }
                break;
            default:
                break;
            }
            napUnless(stop, dice.between(0ms, 200ms));
            // Its links close under the host.
            member.reset();
        }
        stage = "done";
    }

    Dice dice;
    std::atomic<int> joined{0};
    std::atomic<const char*> stage{"not started"};
};

// Our host, created again after each leave; its sender and its message thread (listening on
// and off, presence, file messages) run throughout, across its leaves.
struct HostSeat
{
    HostSeat() { tally.attach(room); }

    bool create(const RoomOptions& options)
    {
        const std::atomic<bool> never{false};
        tally.opening();
        for (int attempt = 0; attempt < 5; ++attempt)
        {
            room.create(options);
            waitUnless(never, 20s, [&] { return room.status.load() == 2 || room.status.load() == 3; });
            if (room.status.load() == 2)
                return true;
            // The server may not have let go of the code of the room just left.
            std::this_thread::sleep_for(500ms);
        }
        return false;
    }

    void leave()
    {
        room.leave();
        tally.left();
        checkIdle("right after leave");
    }

    void checkIdle(const char* when)
    {
        const int status = room.status.load();
        const int listeners = room.listenerCount.load();
        const int peers = room.peerCount.load();
        const size_t presence = room.getPresence().size();
        if (status == 0 && listeners == 0 && peers == 0 && presence == 1)
            return;
        faults.push_back(std::string(when) + ": status " + std::to_string(status) + ", listeners " +
                         std::to_string(listeners) + ", peers " + std::to_string(peers) + ", presence entries " +
                         std::to_string(presence));
    }

    void controls(std::uint32_t seed, const std::atomic<bool>& stop)
    {
        Dice dice(seed);
        bool listen = true;
        for (int step = 0; step < 1000 && napUnless(stop, dice.between(100ms, 500ms)); ++step)
        {
            listen = !listen;
            room.setListen(listen);
            room.getPresence();
            room.bufferedAmount();
            room.send({{"type", "file-meta"}, {"transferId", step}, {"name", "h"}, {"size", 1}});
        }
    }

    CallbackTally tally;
    std::atomic<const char*> stage{"creating"};
    std::vector<std::string> faults;
    RoomHost room;
};

class RoomStress : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        setRtcConfigurationAdjuster([](rtc::Configuration& c) { c.enableLoopbackOnly = true; });
    }
    static void TearDownTestSuite() { setRtcConfigurationAdjuster(nullptr); }
};

RoomOptions optionsFor(const PeerServerProcess& server, const std::string& code, const std::string& nickname)
{
    RoomOptions options;
    options.serverUrl = server.url();
    options.key = "peerjs";
    options.roomCode = code;
    options.nickname = nickname;
    options.streamName = nickname + "'s mix";
    options.mode = "ultra-low";
    options.frameMs = static_cast<int>(senderFrame.count());
    return options;
}

// Our host, three of our clients and two members of bare links, all joining, leaving and
// failing while every room sends audio every few milliseconds; the host leaves twice in the
// middle of it all and comes back, and leaves a last time while everything still runs and
// the signalling server goes down.
// Whatever runs on which thread, no callback of a room comes once its leave has returned, a
// left room holds nothing, and nothing deadlocks.
TEST_F(RoomStress, MembersComeAndGoWhileAudioFlowsAndNothingReportsAfterLeave)
{
    const std::uint32_t seed = std::random_device{}();
    std::cout << "room stress seed " << seed << std::endl;
    PeerServerProcess server;
    const std::string code = "t" + randomId(6) + "-stress";

    HostSeat host;
    std::vector<std::unique_ptr<ClientSeat>> clients;
    for (std::uint32_t i = 0; i < 3; ++i)
        clients.push_back(std::make_unique<ClientSeat>(seed + 1 + i));
    std::vector<std::unique_ptr<MemberSeat>> members;
    for (std::uint32_t i = 0; i < 2; ++i)
        members.push_back(std::make_unique<MemberSeat>(seed + 11 + i));

    Watchdog watchdog([&] {
        std::string text = "host: " + std::string(host.stage.load()) + "\n";
        for (size_t i = 0; i < clients.size(); ++i)
            text += "client " + std::to_string(i) + ": " + clients[i]->stage.load() + "\n";
        for (size_t i = 0; i < members.size(); ++i)
            text += "member " + std::to_string(i) + ": " + members[i]->stage.load() + "\n";
        return text;
    });

    auto hostOptions = optionsFor(server, code, "Hana");
    hostOptions.listen = true;
    ASSERT_TRUE(host.create(hostOptions));
    host.stage = "hosting";

    auto hostPump = std::make_unique<AudioPump>(
        [&](const std::uint8_t* data, std::size_t size, std::uint32_t timestamp) {
            host.room.sendAudio(data, size, timestamp);
        },
        440, senderFrame);
    for (size_t i = 0; i < clients.size(); ++i)
        clients[i]->startSending(550 + 110 * i);

    std::atomic<bool> stop{false};
    const auto start = Clock::now();
    const auto until = start + churnTime;
    std::vector<std::thread> workers;
    for (size_t i = 0; i < clients.size(); ++i)
        workers.emplace_back([&, i] {
            clients[i]->rounds(optionsFor(server, code, "Client " + std::to_string(i)), stop, until);
        });
    for (auto& member : members)
        workers.emplace_back([&, seat = member.get()] { seat->rounds(server.url(), "lumbrane-" + code, stop, until); });
    std::thread hostControls([&] { host.controls(seed, stop); });

    Dice dice(seed + 100);
    int hostCreates = 1;
    for (int cycle = 1; cycle <= 2; ++cycle)
    {
        std::this_thread::sleep_until(start + churnTime * cycle / 3);
        host.stage = "leaving";
        host.leave();
        host.stage = "left";
        std::this_thread::sleep_for(dice.between(200ms, 600ms));
        host.checkIdle("while left");
        host.stage = "creating";
        hostCreates += host.create(hostOptions) ? 1 : 0;
        host.stage = "hosting";
    }
    std::this_thread::sleep_until(until);
    // The server goes down about when the host leaves: its socket's end races the leave.
    std::thread serverCrash([&, delay = dice.between(0ms, 300ms)] {
        std::this_thread::sleep_for(delay);
        server.kill();
    });
    std::this_thread::sleep_for(dice.between(0ms, 300ms));
    host.stage = "leaving";
    host.leave();
    host.stage = "left";
    serverCrash.join();
    // Everyone else carries on a little without host or server.
    std::this_thread::sleep_for(1500ms);
    host.checkIdle("while left");

    stop = true;
    for (auto& worker : workers)
        worker.join();
    hostControls.join();
    hostPump.reset();
    for (auto& client : clients)
        client->pump.reset();
    std::this_thread::sleep_for(500ms);
    host.checkIdle("at the end");

    const auto lateOfHost = host.tally.late();
    EXPECT_TRUE(lateOfHost.empty()) << lateOfHost.size() << " host callbacks after leave, first: " << lateOfHost.front();
    EXPECT_TRUE(host.faults.empty()) << host.faults.front();
    int clientConnections = 0;
    for (size_t i = 0; i < clients.size(); ++i)
    {
        SCOPED_TRACE("client " + std::to_string(i));
        const auto late = clients[i]->tally.late();
        EXPECT_TRUE(late.empty()) << late.size() << " callbacks after leave, first: " << late.front();
        EXPECT_TRUE(clients[i]->faults.empty()) << clients[i]->faults.front();
        clientConnections += clients[i]->tally.connected;
    }
    int memberJoins = 0;
    for (auto& member : members)
        memberJoins += member->joined;

    // The churn must have happened for the run to mean anything.
    std::cout << "room stress: host created " << hostCreates << " times, " << clientConnections
              << " client connections, " << memberJoins << " member joins, host saw up to "
              << host.tally.mostPeers << " members, " << host.tally.started << " streams, "
              << host.tally.audioFrames << " frames" << std::endl;
    EXPECT_EQ(hostCreates, 3);
    EXPECT_GE(clientConnections, 3);
    EXPECT_GE(memberJoins, 2);
    EXPECT_GT(host.tally.audioFrames.load(), 0);
}

}  // namespace
}  // namespace lumbrane
