#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <rtc/websocket.hpp>

#include "net/JsonRead.h"
#include "net/RandomId.h"
#include "net/RoomCode.h"
#include "net/SignalingClient.h"
#include "net/support/LogWatch.h"
#include "room/FileTransfer.h"
#include "room/RoomClient.h"
#include "room/RoomHost.h"
#include "room/support/AudioPump.h"
#include "room/support/RoomRecorder.h"
#include "room/support/RoomMember.h"
#include "room/support/RoomServerSuite.h"
#include "support/TempDir.h"

namespace lumbrane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::EventLog;
using test::LogWatch;
using test::RoomMember;
using test::waitUntil;
namespace fs = std::filesystem;

// A registration that sends signalling frames exactly as given, as a hostile program would.
class RawSignaller
{
public:
    RawSignaller(const std::string& serverUrl, std::string id) : id_(std::move(id))
    {
        socket_.onMessage([this](rtc::message_variant message) {
            if (const auto* text = std::get_if<std::string>(&message); text && text->find("\"OPEN\"") != std::string::npos)
                registered_ = true;
        });
        socket_.open(buildSignalingUrl(serverUrl, "peerjs", id_, randomId(16)));
    }

    bool registered() const
    {
        return waitUntil([&] { return registered_.load(); });
    }
    bool send(const std::string& frame) { return socket_.send(frame); }
    const std::string& id() const { return id_; }

private:
    std::string id_;
    std::atomic<bool> registered_{false};
    rtc::WebSocket socket_;
};

// A room host wired to a file transfer the way the engine wires them.
class HostedRoom
{
public:
    explicit HostedRoom(const std::string& serverUrl) : code(generateRoomCode())
    {
        transfer.setDownloadFolder(downloads.path().string());
        transfer.onUpdate = [this](const FileTransfer::Update& update) {
            std::lock_guard lock(mutex);
            updates.push_back(update);
        };
        host.onFileMessage = [this](const std::string& from, const json& m) { transfer.handleControlMessage(from, m); };
        host.onFileChunk = [this](const std::string& from, const json::binary_t& bytes) {
            transfer.handleBinaryChunk(from, bytes);
        };
        host.onMemberLeft = [this](const std::string& id) { transfer.senderLeft(id); };
        host.onRemoteAudio = [this](const std::string&, const float*, int frames) { heardFrames += frames; };
        host.onStatus = [this](RoomHost::Status, const std::string& text) {
            std::lock_guard lock(mutex);
            statusTexts.push_back(text);
        };
        RoomOptions options;
        options.serverUrl = serverUrl;
        options.key = "peerjs";
        options.roomCode = code;
        options.nickname = "Host";
        options.listen = true;
        host.create(options);
    }

    std::string hostId() const { return "lumbrane-" + code; }

    bool waitStatus(const std::string& text, size_t from = 0)
    {
        return waitUntil([&] {
            std::lock_guard lock(mutex);
            return std::find(statusTexts.begin() + std::min(from, statusTexts.size()), statusTexts.end(), text) !=
                   statusTexts.end();
        });
    }
    size_t statusMark()
    {
        std::lock_guard lock(mutex);
        return statusTexts.size();
    }

    // The last report of each transfer.
    std::optional<FileTransfer::Update> last(std::uint32_t id)
    {
        std::lock_guard lock(mutex);
        for (auto it = updates.rbegin(); it != updates.rend(); ++it)
            if (it->transferId == id)
                return *it;
        return std::nullopt;
    }

    size_t partFiles() const
    {
        size_t count = 0;
        for (const auto& entry : fs::directory_iterator(downloads.path()))
            count += entry.path().extension() == ".part";
        return count;
    }

    std::string code;
    test::TempDir downloads;
    std::mutex mutex;
    std::vector<FileTransfer::Update> updates;
    std::vector<std::string> statusTexts;
    std::atomic<long> heardFrames{0};
    // Destroyed before the file transfer it reports to.
    FileTransfer transfer;
    RoomHost host;
};

json fileMeta(std::uint32_t id, const std::string& name, std::uint64_t size)
{
    return {{"type", "file-meta"}, {"transferId", id}, {"name", name}, {"size", size}, {"totalChunks", 1},
            {"chunkSize", 65536}, {"mimeType", ""}};
}

std::vector<std::uint8_t> chunk(std::uint32_t id, const std::string& data)
{
    std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(id >> 24), static_cast<std::uint8_t>(id >> 16),
                                    static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0, 0, 0, 0};
    bytes.insert(bytes.end(), data.begin(), data.end());
    return bytes;
}

// Peer ids whose data offers never connect, each offering anew every second for as long as
// it lives. Silent ones send nothing more; the others follow each offer with a candidate that
// points nowhere (TEST-NET), which anybody can send and which shows nothing.
class OfferFlood
{
public:
    enum class Kind
    {
        silent,
        withBogusCandidate
    };

    OfferFlood(const std::string& serverUrl, const std::string& hostId, int ids, Kind kind = Kind::silent)
        : hostId_(hostId), kind_(kind)
    {
        std::ifstream offerFile(std::string(LUMBRANE_FIXTURES_DIR) + "/sdp/data-offer.sdp");
        sdp_.assign(std::istreambuf_iterator<char>(offerFile), {});
        for (int i = 0; i < ids; ++i)
        {
            auto fake = std::make_unique<SignalingClient>();
            fake->connect({serverUrl, "peerjs", "lmveltor-" + randomId(12), false});
            fakes_.push_back(std::move(fake));
        }
    }
    ~OfferFlood()
    {
        stop();
        for (auto& fake : fakes_)
            fake->disconnect();
    }

    bool start()
    {
        const bool all = !sdp_.empty() && waitUntil([&] {
            for (const auto& f : fakes_)
                if (!f->isRegistered())
                    return false;
            return true;
        });
        thread_ = std::thread([this] {
            while (!stopping_)
            {
                const auto next = std::chrono::steady_clock::now() + 1s;
                for (size_t i = 0; i < fakes_.size(); ++i)
                {
                    const std::string connectionId = "dc_" + randomId(16);
                    fakes_[i]->send("OFFER", hostId_,
                                    {{"connectionId", connectionId},
                                     {"serialization", "binary"},
                                     {"sdp", {{"sdp", sdp_}, {"type", "offer"}}},
                                     {"type", "data"}});
                    if (kind_ == Kind::withBogusCandidate)
                        fakes_[i]->send("CANDIDATE", hostId_,
                                        {{"candidate",
                                          {{"candidate", "candidate:1 1 UDP 2015363327 192.0.2." +
                                                             std::to_string(1 + i % 250) + " 9 typ host"},
                                           {"sdpMid", "0"}}},
                                         {"connectionId", connectionId},
                                         {"type", "data"}});
                }
                ++rounds_;
                std::unique_lock lock(mutex_);
                wake_.wait_until(lock, next, [&] { return stopping_.load(); });
            }
        });
        return all;
    }
    void stop()
    {
        stopping_ = true;
        wake_.notify_all();
        if (thread_.joinable())
            thread_.join();
    }
    int rounds() const { return rounds_.load(); }

private:
    std::string hostId_;
    Kind kind_;
    std::string sdp_;
    std::vector<std::unique_ptr<SignalingClient>> fakes_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> rounds_{0};
    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread thread_;
};

// An offer nested deeper than the server can write out again: the PeerJS server then closes
// the socket of the peer it was meant for (and tells the sender that peer left).
std::string unrelayableOffer(const std::string& dst)
{
    const std::string deep = std::string(5000, '[') + std::string(5000, ']');
    return R"({"type":"OFFER","dst":")" + dst + R"(","payload":{"type":"media","connectionId":"mc_deeper","metadata":)" +
           deep + "}}";
}

// A member joins through the flood: true when its link opened within `bound`, and how long
// that took.
std::pair<bool, std::chrono::milliseconds> timedJoin(const std::string& serverUrl, const std::string& hostId,
                                                     std::chrono::milliseconds bound,
                                                     std::chrono::milliseconds answerDelay = 0ms)
{
    RoomMember member(serverUrl, hostId, {"binary", false, {}, answerDelay});
    if (!member.registered())
        return {false, 0ms};
    const auto started = std::chrono::steady_clock::now();
    const bool joined = member.join(bound);
    return {joined, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)};
}

class HostileMembers : public test::RoomServerSuite
{
};

TEST_F(HostileMembers, TheRoomKeepsWorkingForItsWellBehavedMember)
{
    LogWatch watch;
    HostedRoom room(server->url());
    ASSERT_TRUE(waitUntil([&] { return room.host.status.load() == 2; }));
    test::AudioPump pump([&](const std::uint8_t* p, std::size_t n, std::uint32_t ts) { room.host.sendAudio(p, n, ts); });

    // The well-behaved member hears the host and is heard.
    RoomMember good(server->url(), room.hostId(), {"binary", true});
    ASSERT_TRUE(good.registered() && good.join());
    good.greet("Good", true);
    good.callHost({{"name", "Good"}});
    const auto stillTalking = [&] {
        const int heard = good.decodedFrames();
        const long heardByHost = room.heardFrames.load();
        const size_t mark = good.events.mark();
        good.send({{"sentAt", 1}, {"type", "sync-heartbeat"}});
        const bool acked = !good.events.waitFor(EventLog::kind("message", "heartbeat-ack"), 1, 10s, mark).empty();
        const bool flowing = waitUntil([&] {
            return good.decodedFrames() > heard + 10 && room.heardFrames.load() > heardByHost + 4800;
        });
        EXPECT_TRUE(acked);
        EXPECT_TRUE(flowing) << "member heard " << good.decodedFrames() - heard << ", host heard "
                             << room.heardFrames.load() - heardByHost;
        return acked && flowing;
    };
    ASSERT_TRUE(stillTalking());

    RoomMember hostile(server->url(), room.hostId(), {"binary", false});
    ASSERT_TRUE(hostile.registered() && hostile.join());
    RawSignaller raw(server->url(), "lmveltor-" + randomId(12));
    ASSERT_TRUE(raw.registered());

    // A call whose metadata nests 1000 arrays (the server itself cannot relay much deeper),
    // and a 10 MB offer.
    const std::string deep = std::string(1000, '[') + std::string(1000, ']');
    ASSERT_TRUE(raw.send(R"({"type":"OFFER","dst":")" + room.hostId() +
                         R"(","payload":{"type":"media","connectionId":"mc_deep","sdp":{"type":"offer","sdp":"v=0"},)"
                         R"("metadata":)" + deep + "}}"));
    ASSERT_TRUE(raw.send(json({{"type", "OFFER"},
                               {"dst", room.hostId()},
                               {"payload", {{"type", "data"}, {"connectionId", "dc_big"}, {"sdp", std::string(10 << 20, 'v')}}}})
                             .dump()));
    EXPECT_TRUE(waitUntil([&] {
        return !watch.texts("signaling: dropping a message of ").empty() &&
               !watch.texts("[rtc] WebSocket: dropped a received message of ").empty();
    }));
    EXPECT_EQ(room.host.status.load(), 2);

    // Files: one that cannot fit, then more than one member may announce at a time.
    hostile.send(fileMeta(1, "huge.bin", std::uint64_t{1} << 40));
    for (std::uint32_t id = 100; id < 132; ++id)
        hostile.send(fileMeta(id, "slow.bin", 1000));
    // 64 fake members keep offering.
    OfferFlood flood(server->url(), room.hostId(), 64);
    ASSERT_TRUE(flood.start());

    // The well-behaved member's file arrives whole meanwhile.
    good.send(fileMeta(7, "song.flac", 5));
    good.sendBinary(chunk(7, "abcde"));
    good.send({{"type", "file-complete"}, {"transferId", 7}});
    ASSERT_TRUE(waitUntil([&] {
        const auto done = room.last(7);
        return done && done->status == FileTransfer::Status::done;
    }));
    EXPECT_EQ(room.last(1)->error.rfind("Not enough free space in download folder (", 0), 0u);
    EXPECT_EQ(room.last(100)->status, FileTransfer::Status::inProgress);
    EXPECT_EQ(room.last(104)->error, "Too many files at once from this member");
    EXPECT_EQ(room.last(131)->error, "Too many files at once from this member");
    EXPECT_LE(room.host.peerCount.load(), static_cast<int>(2 + RoomHost::maxPendingLinks));
    ASSERT_TRUE(stillTalking());

    // The hostile member goes: its files end and leave nothing behind.
    hostile.leaveLinks();
    ASSERT_TRUE(waitUntil([&] {
        const auto last = room.last(100);
        return last && last->status == FileTransfer::Status::error;
    }));
    EXPECT_EQ(room.last(103)->error, "Sender left the room");
    EXPECT_EQ(room.partFiles(), 0u);

    // Newcomers get in while the flood goes on.
    const auto joinsThroughTheFlood = [&](int count) {
        for (int i = 0; i < count; ++i)
        {
            const auto [joined, took] = timedJoin(server->url(), room.hostId(), 5s);
            std::cout << "joined through the flood in " << took.count() << " ms" << std::endl;
            EXPECT_TRUE(joined) << "join " << i << " failed after " << took.count() << " ms";
        }
    };
    ASSERT_TRUE(waitUntil([&] { return flood.rounds() >= 3; }));
    joinsThroughTheFlood(3);
    EXPECT_TRUE(stillTalking());
    // The flood fills every place for links that are opening; on a busy machine its offers
    // may come slowly enough that this takes a few more rounds.
    EXPECT_TRUE(waitUntil(
        [&] {
            const auto lines = watch.texts("host: peer ");
            return std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
                return line.find("has sent no connectivity check yet; dropped for a newer offer") != std::string::npos;
            });
        },
        30s));

    // A message the server cannot relay costs the host its socket there: it registers again
    // under its id, and the member keeps talking while it is away.
    const size_t statusMark = room.statusMark();
    ASSERT_TRUE(raw.send(unrelayableOffer(room.hostId())));
    ASSERT_TRUE(room.waitStatus("Hosting '" + room.code + "' — reconnecting to the signaling server", statusMark));
    EXPECT_TRUE(stillTalking());
    EXPECT_TRUE(room.waitStatus("Hosting '" + room.code + "' — 1 in room", statusMark));
    EXPECT_EQ(room.host.status.load(), 2);
    joinsThroughTheFlood(1);
    EXPECT_TRUE(stillTalking());

    flood.stop();
    good.stopCallingHost();
    room.host.leave();
}

// A hosted room with its sender running, under a flood of 64 ids whose offers each bring a
// candidate that points nowhere.
struct CandidateFloodedRoom
{
    explicit CandidateFloodedRoom(const std::string& serverUrl)
        : room(serverUrl),
          pump([this](const std::uint8_t* p, std::size_t n, std::uint32_t ts) { room.host.sendAudio(p, n, ts); }),
          flood(serverUrl, room.hostId(), 64, OfferFlood::Kind::withBogusCandidate)
    {
    }
    // The room is hosting and the flood has offered `rounds` times.
    bool goingFor(int rounds)
    {
        return waitUntil([&] { return room.host.status.load() == 2; }) && flood.start() &&
               waitUntil([&] { return flood.rounds() >= rounds; });
    }

    HostedRoom room;
    test::AudioPump pump;
    OfferFlood flood;
};

// Offers that each bring a candidate of their own hold no place: only a connectivity check
// signed with our answer's credentials counts, so real members get in through the flood.
TEST_F(HostileMembers, OffersWithBogusCandidatesDoNotShutTheRoom)
{
    LogWatch watch;
    CandidateFloodedRoom flooded(server->url());
    ASSERT_TRUE(flooded.goingFor(3));
    HostedRoom& room = flooded.room;
    OfferFlood& flood = flooded.flood;

    // Six members join at once; each one's link opens within 5 s, and the host says so.
    constexpr int members = 6;
    std::vector<std::pair<bool, std::chrono::milliseconds>> results(members);
    std::vector<std::thread> joining;
    for (int i = 0; i < members; ++i)
        joining.emplace_back([&, i] { results[i] = timedJoin(server->url(), room.hostId(), 5s); });
    for (auto& thread : joining)
        thread.join();
    for (int i = 0; i < members; ++i)
    {
        std::cout << "member " << i << (results[i].first ? " joined" : " did not join")
                  << " through the candidate flood in " << results[i].second.count() << " ms" << std::endl;
        EXPECT_TRUE(results[i].first) << "member " << i << " gave up after " << results[i].second.count() << " ms";
    }
    // The host tells of each, once its side of the link opened too.
    const auto hostJoins = [&] {
        const auto lines = watch.texts("host: peer ");
        return std::count_if(lines.begin(), lines.end(), [](const std::string& line) { return line.ends_with(" joined"); });
    };
    EXPECT_TRUE(waitUntil([&] { return hostJoins() == members; })) << hostJoins() << " joins logged";
    const auto joined = watch.texts("host: peer ");
    // The flood did fill the places, and gave them up to newer offers.
    EXPECT_TRUE(std::any_of(joined.begin(), joined.end(), [](const std::string& line) {
        return line.find("has sent no connectivity check yet; dropped for a newer offer") != std::string::npos;
    }));
    flood.stop();
    room.host.leave();
}

// A member whose first checks reach the host a second or two after the answer still gets in,
// through the same flood: the flood's own ids, dropped for their silence before, give up their
// places first.
TEST_F(HostileMembers, AMemberWhoseChecksComeLateStillJoins)
{
    CandidateFloodedRoom flooded(server->url());
    ASSERT_TRUE(flooded.goingFor(5));
    HostedRoom& room = flooded.room;
    OfferFlood& flood = flooded.flood;
    for (const auto delay : {1000ms, 2000ms})
    {
        SCOPED_TRACE(delay.count());
        const auto [joined, took] = timedJoin(server->url(), room.hostId(), 15s, delay);
        std::cout << "member with checks " << delay.count() << " ms late" << (joined ? " joined" : " did not join")
                  << " in " << took.count() << " ms" << std::endl;
        EXPECT_TRUE(joined) << "gave up after " << took.count() << " ms";
        EXPECT_GE(took, delay);
    }
    flood.stop();
    room.host.leave();
}

// With places to spare, a member whose first checks reach the host seconds after the answer
// (later than a flood's silence is borne) gets in: only a crowd makes silence count against it.
TEST_F(HostileMembers, AMemberOnASlowPathJoinsARoomWithFreePlaces)
{
    LogWatch watch;
    HostedRoom room(server->url());
    ASSERT_TRUE(waitUntil([&] { return room.host.status.load() == 2; }));
    // The host looks for links that did not open on its sender thread's frames.
    test::AudioPump pump([&](const std::uint8_t* p, std::size_t n, std::uint32_t ts) { room.host.sendAudio(p, n, ts); });
    // Much later than this, the host's own checks give up before the member's come.
    constexpr auto delay = 4000ms;
    const auto [joined, took] = timedJoin(server->url(), room.hostId(), 15s, delay);
    std::cout << "member with checks " << delay.count() << " ms late" << (joined ? " joined" : " did not join")
              << " in " << took.count() << " ms" << std::endl;
    EXPECT_TRUE(joined) << "gave up after " << took.count() << " ms";
    EXPECT_GE(took, delay);
    const auto dropped = watch.texts("host: peer ");
    EXPECT_FALSE(std::any_of(dropped.begin(), dropped.end(), [](const std::string& line) {
        return line.find("connectivity check") != std::string::npos;
    }));
    room.host.leave();
}

// A client whose socket the server drops, and then the host's: each registers again, the
// audio between them never stops, and a newcomer gets in afterwards.
TEST_F(HostileMembers, ServerDroppedSocketsComeBackAndTheAudioGoesOn)
{
    HostedRoom room(server->url());
    ASSERT_TRUE(waitUntil([&] { return room.host.status.load() == 2; }));
    test::AudioPump hostPump([&](const std::uint8_t* p, std::size_t n, std::uint32_t ts) { room.host.sendAudio(p, n, ts); });

    RoomClient client;
    test::RoomRecorder recorder;
    recorder.attach(client);
    const size_t serverMark = server->mark();
    RoomOptions options;
    options.serverUrl = server->url();
    options.key = "peerjs";
    options.roomCode = room.code;
    options.nickname = "Client";
    options.listen = true;
    client.join(options);
    ASSERT_TRUE(recorder.waitStatus("Connected to room", 15s));
    test::AudioPump clientPump([&](const std::uint8_t* p, std::size_t n, std::uint32_t ts) { client.sendAudio(p, n, ts); });
    const auto bothHear = [&] {
        const long heard = recorder.totalFrames();
        const long heardByHost = room.heardFrames.load();
        const bool flowing = waitUntil(
            [&] { return recorder.totalFrames() > heard + 4800 && room.heardFrames.load() > heardByHost + 4800; },
            10s);
        EXPECT_TRUE(flowing) << "client heard " << recorder.totalFrames() - heard << ", host heard "
                             << room.heardFrames.load() - heardByHost;
        return flowing;
    };
    ASSERT_TRUE(bothHear());

    // The client's id, as the server saw it send to the host.
    std::string clientId;
    for (const auto& e : server->events([](const json& d) { return d.value("event", "") == "frame"; }, serverMark))
        if (const std::string id = e.data.value("id", "");
            id.rfind("lmveltor-", 0) == 0 && e.data.value("text", "").find(room.hostId()) != std::string::npos)
            clientId = id;
    ASSERT_FALSE(clientId.empty());
    RawSignaller raw(server->url(), "lmveltor-" + randomId(12));
    ASSERT_TRUE(raw.registered());

    const size_t mark = recorder.events.mark();
    ASSERT_TRUE(raw.send(unrelayableOffer(clientId)));
    ASSERT_TRUE(recorder.waitStatus("Connected to room — reconnecting to the signaling server", 15s, mark));
    EXPECT_TRUE(bothHear());
    ASSERT_TRUE(recorder.waitStatus("Connected to room", 15s, mark));

    const size_t hostMark = room.statusMark();
    ASSERT_TRUE(raw.send(unrelayableOffer(room.hostId())));
    ASSERT_TRUE(room.waitStatus("Hosting '" + room.code + "' — reconnecting to the signaling server", hostMark));
    EXPECT_TRUE(bothHear());
    ASSERT_TRUE(room.waitStatus("Hosting '" + room.code + "' — 1 in room", hostMark));

    const auto [joined, took] = timedJoin(server->url(), room.hostId(), 5s);
    EXPECT_TRUE(joined) << took.count() << " ms";
    EXPECT_TRUE(bothHear());
    EXPECT_EQ(client.status.load(), 2);
    EXPECT_TRUE(recorder.ofKind("ended", mark).empty());
    EXPECT_TRUE(recorder.ofKind("left", mark).empty());
    client.leave();
    room.host.leave();
}

}  // namespace
}  // namespace lumbrane
