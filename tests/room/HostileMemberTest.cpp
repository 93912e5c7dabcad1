#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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
#include "room/RoomHost.h"
#include "room/support/AudioPump.h"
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
        RoomOptions options;
        options.serverUrl = serverUrl;
        options.key = "peerjs";
        options.roomCode = code;
        options.nickname = "Host";
        options.listen = true;
        host.create(options);
    }

    std::string hostId() const { return "lumbrane-" + code; }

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
    // Fake members: peer ids whose data offers never connect.
    std::ifstream offerFile(std::string(LUMBRANE_FIXTURES_DIR) + "/sdp/data-offer.sdp");
    const std::string offerSdp((std::istreambuf_iterator<char>(offerFile)), {});
    ASSERT_FALSE(offerSdp.empty());
    std::vector<std::unique_ptr<SignalingClient>> fakes;
    for (int i = 0; i < 64; ++i)
    {
        auto fake = std::make_unique<SignalingClient>();
        fake->connect({server->url(), "peerjs", "lmveltor-" + randomId(12), false});
        fakes.push_back(std::move(fake));
    }
    ASSERT_TRUE(waitUntil([&] {
        for (const auto& f : fakes)
            if (!f->isRegistered())
                return false;
        return true;
    }));
    for (auto& fake : fakes)
        fake->send("OFFER", room.hostId(),
                   {{"connectionId", "dc_" + randomId(16)},
                    {"serialization", "binary"},
                    {"sdp", {{"sdp", offerSdp}, {"type", "offer"}}},
                    {"type", "data"}});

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

    // Once the fakes have timed out, a newcomer gets in, and the first member never noticed.
    ASSERT_TRUE(waitUntil([&] { return room.host.peerCount.load() == 1; }, RoomHost::pendingLinkTimeout + 10s));
    RoomMember late(server->url(), room.hostId(), {"binary", false});
    EXPECT_TRUE(late.registered() && late.join());
    EXPECT_TRUE(stillTalking());
    EXPECT_EQ(room.host.status.load(), 2);

    for (auto& fake : fakes)
        fake->disconnect();
    good.stopCallingHost();
    room.host.leave();
}

}  // namespace
}  // namespace lumbrane
