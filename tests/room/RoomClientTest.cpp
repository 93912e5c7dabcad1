#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <rtc/configuration.hpp>

#include "net/RandomId.h"
#include "net/support/LogWatch.h"
#include "room/RoomClient.h"
#include "room/support/RoomRecorder.h"
#include "support/BrowserPeer.h"
#include "support/PeerServerProcess.h"

namespace lumbrane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::BrowserPeer;
using test::LogWatch;
using test::PeerServerProcess;
using test::RoomRecorder;

using Status = RoomClient::Status;

void keepIceOnLoopback()
{
    setRtcConfigurationAdjuster([](rtc::Configuration& c) { c.enableLoopbackOnly = true; });
}

std::string freshCode() { return "t" + randomId(6) + "-rc-test"; }

RoomOptions optionsFor(const PeerServerProcess& server, const std::string& code)
{
    RoomOptions options;
    options.serverUrl = server.url();
    options.key = "peerjs";
    options.roomCode = code;
    return options;
}

// Lets late reports arrive before checking that none came.
void settle() { std::this_thread::sleep_for(400ms); }

TEST(RoomClient, FreshClientIsIdleAndShowsItselfAndTheHost)
{
    RoomClient client;
    RoomRecorder recorder;
    recorder.attach(client);
    EXPECT_EQ(client.status.load(), 0);
    EXPECT_EQ(client.listenerCount.load(), 0);
    const std::vector<PresenceEntry> expected{{"Lumbrane Veltor", PresenceRole::plugin, false, true},
                                              {"Host", PresenceRole::host, false, false}};
    EXPECT_EQ(client.getPresence(), expected);
    client.leave();
    client.send({{"type", "file-meta"}});
    const std::uint8_t bytes[] = {1, 2, 3};
    client.sendBinary(bytes, sizeof bytes);
    EXPECT_EQ(client.bufferedAmount(), 0u);
    EXPECT_TRUE(recorder.events().empty());
}

// Signalling failures end in an error status; one reported from inside join must not
// deadlock on the room's own mutex.
TEST(RoomClient, SignalingFailuresEndInAnErrorStatus)
{
    keepIceOnLoopback();
    struct Case
    {
        const char* url;
        const char* expectedPrefix;
    };
    const Case cases[] = {
        {"not a url", "Signaling error: cannot open"},
        {"ws://127.0.0.1:1/peerjs", "Signaling error: "},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.url);
        RoomClient client;
        RoomRecorder recorder;
        recorder.attach(client);
        RoomOptions options;
        options.serverUrl = c.url;
        options.roomCode = freshCode();
        client.join(options);
        const auto errors = recorder.waitFor([](const json& e) { return e["kind"] == "status" && e["value"] == 3; },
                                             1, 10s);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0]["text"].get<std::string>().rfind(c.expectedPrefix, 0), 0u) << errors[0].dump();
        settle();
        const auto texts = recorder.statusTexts();
        ASSERT_EQ(texts.size(), 2u);
        EXPECT_EQ(texts[0], "Contacting signaling server");
        EXPECT_EQ(client.status.load(), 3);
        const size_t before = recorder.mark();
        client.leave();
        EXPECT_EQ(client.status.load(), 0);
        EXPECT_TRUE(recorder.events(before).empty());
    }
}

class RoomClientServer : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        keepIceOnLoopback();
        server = new PeerServerProcess();
    }
    static void TearDownTestSuite()
    {
        delete server;
        server = nullptr;
    }
    static PeerServerProcess* server;
};

PeerServerProcess* RoomClientServer::server = nullptr;

// Nobody is registered under the host's id: the server lets our offer expire, and the
// client says so instead of waiting for ever.
TEST_F(RoomClientServer, CodeNobodyHostsEndsInAClearStatus)
{
    RoomClient client;
    RoomRecorder recorder;
    recorder.attach(client);
    const std::string code = freshCode();
    client.join(optionsFor(*server, code));
    const std::string notFound = "No room '" + code + "' on this server";
    ASSERT_TRUE(recorder.waitStatus(notFound, 20s));
    EXPECT_EQ(recorder.statusTexts(),
              (std::vector<std::string>{"Contacting signaling server", "Connecting to room host", notFound}));
    EXPECT_EQ(client.status.load(), 3);
    const size_t before = recorder.mark();
    client.leave();
    settle();
    EXPECT_TRUE(recorder.events(before).empty());
    EXPECT_EQ(client.status.load(), 0);
}

TEST_F(RoomClientServer, LeavingWhileConnectingReportsNothing)
{
    RoomClient client;
    RoomRecorder recorder;
    recorder.attach(client);
    client.join(optionsFor(*server, freshCode()));
    ASSERT_TRUE(recorder.waitStatus("Connecting to room host", 10s));
    const size_t before = recorder.mark();
    client.leave();
    settle();
    EXPECT_TRUE(recorder.events(before).empty());
    EXPECT_EQ(client.status.load(), 0);
}

// A browser PeerJS peer plays the host side of the room protocol.
class RoomClientBrowserHost : public RoomClientServer
{
protected:
    static void SetUpTestSuite()
    {
        RoomClientServer::SetUpTestSuite();
        browser = new BrowserPeer();
    }
    static void TearDownTestSuite()
    {
        delete browser;
        browser = nullptr;
        RoomClientServer::TearDownTestSuite();
    }

    void TearDown() override
    {
        if (!hostName.empty())
            browser->call("destroyPeer", {hostName});
    }

    // Registers a browser peer as the host of a fresh room; returns the code.
    std::string hostRoom(const json& hostOptions = json::object())
    {
        static int counter = 0;
        hostName = "host" + std::to_string(++counter);
        const std::string code = freshCode();
        browser->call("createPeer", {hostName, "lumbrane-" + code, {{"port", server->port()}}});
        browser->call("roomHost", {hostName, hostOptions});
        return code;
    }

    // The browser host's side of the client's data connection, once it is open.
    json waitMember(size_t from)
    {
        auto connection = browser->waitEvent(
            [&](const json& e) { return e.value("type", "") == "connection" && e.value("peer", "") == hostName; },
            15s, from);
        if (!connection)
            return nullptr;
        const std::string conn = (*connection)["conn"];
        browser->waitEvent([&](const json& e) { return e.value("conn", "") == conn && e.value("type", "") == "open"; },
                           15s, from);
        return *connection;
    }

    // Room messages of one type that the browser host received on `conn`.
    std::vector<json> received(const std::string& conn, const std::string& type, size_t count, size_t from,
                               std::chrono::milliseconds timeout = 15s)
    {
        auto events = browser->collectEvents(
            [&](const json& e) {
                return e.value("conn", "") == conn && e.value("type", "") == "data" && e["value"].is_object() &&
                       e["value"].value("type", "") == type;
            },
            count, timeout, from);
        std::vector<json> values;
        for (auto& e : events)
            values.push_back(e["value"]);
        return values;
    }

    // Joins `client` to `code`; returns the host's connection name and the client's peer id.
    std::pair<std::string, std::string> joinAndWait(RoomClient& client, RoomRecorder& recorder, RoomOptions options)
    {
        const size_t from = browser->mark();
        client.join(options);
        const json member = waitMember(from);
        EXPECT_TRUE(recorder.waitStatus("Connected to room", 15s));
        if (member.is_null())
            return {};
        return {member["conn"], member["remote"]};
    }

    static BrowserPeer* browser;
    std::string hostName;
};

BrowserPeer* RoomClientBrowserHost::browser = nullptr;

TEST_F(RoomClientBrowserHost, JoinsGreetsAndFollowsEveryMemberList)
{
    const std::string code = hostRoom({{"nickname", "Bea"}});
    RoomClient client;
    RoomRecorder recorder;
    recorder.attach(client);
    auto options = optionsFor(*server, code);
    options.nickname = "Ana";
    options.streamName = "Keys";
    options.hostName = "TestDAW";
    options.clientName = "Lumbrane Veltor 1.0";
    options.listen = true;
    options.bitrate = 128000;
    options.mode = "low-latency";
    options.frameMs = 10;
    const size_t from = browser->mark();
    LogWatch log;
    const auto [conn, ownId] = joinAndWait(client, recorder, options);
    ASSERT_FALSE(conn.empty());
    EXPECT_EQ(ownId.rfind("lmveltor-", 0), 0u);
    EXPECT_EQ(ownId.size(), 21u);
    EXPECT_NE(log.find("info", "room: joining '" + code + "' (host peer lumbrane-" + code + ", stream 'Keys')"), -1);

    const auto nick = received(conn, "nickname", 1, from);
    ASSERT_EQ(nick.size(), 1u);
    EXPECT_EQ(nick[0], json({{"type", "nickname"}, {"name", "Ana"}}));
    const auto info = received(conn, "peer-info", 1, from);
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0], json({{"binary", true},
                             {"client", "Lumbrane Veltor 1.0"},
                             {"host", "TestDAW"},
                             {"listen", true},
                             {"peerType", "plugin"},
                             {"type", "peer-info"}}));

    // The host sends a member list when the link opens and after our nickname and our
    // peer-info: each one is answered with "audio-stream-start", after the greeting's own.
    const auto starts = received(conn, "audio-stream-start", 4, from);
    ASSERT_EQ(starts.size(), 4u);
    const std::string streamId = starts[0]["streamId"];
    EXPECT_EQ(streamId.rfind("as_", 0), 0u);
    EXPECT_EQ(streamId.size(), 11u);
    for (const auto& start : starts)
        EXPECT_EQ(start, json({{"bitrate", 128000},
                               {"channels", 2},
                               {"codec", "opus"},
                               {"frameMs", 10},
                               {"mode", "low-latency"},
                               {"name", "Keys"},
                               {"sampleRate", 48000},
                               {"streamId", streamId},
                               {"type", "audio-stream-start"}}));
    EXPECT_EQ(recorder.statusTexts(),
              (std::vector<std::string>{"Contacting signaling server", "Connecting to room host", "Connected to room"}));
    EXPECT_EQ(recorder.ofKind("status")[2]["value"], 2);
    EXPECT_EQ(client.status.load(), 2);
    EXPECT_EQ(recorder.waitKind("listeners", 3, 10s).size(), 3u);

    const std::vector<PresenceEntry> greeted{{"Ana", PresenceRole::plugin, true, true},
                                             {"Bea", PresenceRole::host, false, false}};
    EXPECT_EQ(client.getPresence(), greeted);

    // A list with other members: names fall back to "Peer", roles come from "peerMeta", and
    // our own entry is left out.
    const size_t beforeList = browser->mark();
    browser->call("roomBroadcast",
                  {hostName,
                   {{"type", "peer-list"},
                    {"hostNickname", 7},
                    {"peers", {{"lmveltor-zed", "Zed"}, {"browser-x", ""}, {"lmveltor-num", 3}, {ownId, "Ana"}}},
                    {"peerMeta",
                     {{"lmveltor-zed", {{"type", "plugin"}, {"listen", true}}},
                      {"lmveltor-num", {{"type", 5}, {"listen", "yes"}}}}}}});
    ASSERT_EQ(received(conn, "audio-stream-start", 1, beforeList).size(), 1u);
    const std::vector<PresenceEntry> listed{{"Ana", PresenceRole::plugin, true, true},
                                            {"Host", PresenceRole::host, false, false},
                                            {"Peer", PresenceRole::browser, false, false},
                                            {"Peer", PresenceRole::browser, false, false},
                                            {"Zed", PresenceRole::plugin, true, false}};
    EXPECT_EQ(client.getPresence(), listed);
}

TEST_F(RoomClientBrowserHost, AnswersHeartbeatsAndIgnoresWhatItDoesNotKnow)
{
    const std::string code = hostRoom();
    RoomClient client;
    RoomRecorder recorder;
    recorder.attach(client);
    const auto [conn, ownId] = joinAndWait(client, recorder, optionsFor(*server, code));
    ASSERT_FALSE(conn.empty());
    settle();
    const size_t from = browser->mark();
    const size_t eventsBefore = recorder.mark();
    const json sent[] = {
        {{"type", "sync-heartbeat"}, {"sentAt", 1500.25}},
        {{"type", "sync-heartbeat"}},
        {{"type", "nickname"}, {"name", "Relayed"}, {"from", "lmveltor-other"}},
        {{"type", "audio-stream-stop"}, {"streamId", "as_other"}},
        {{"type", "something-new"}, {"x", 1}},
        {{"type", 12}},
        "just text",
        json::array({1, 2}),
        {{"type", "sync-heartbeat"}, {"sentAt", "abc"}},
        {{"type", "sync-heartbeat"}, {"sentAt", {{"a", json::array({1, nullptr})}}}},
    };
    for (const auto& message : sent)
        browser->call("send", {conn, message});
    const auto acks = received(conn, "heartbeat-ack", 3, from);
    ASSERT_EQ(acks.size(), 3u);
    EXPECT_EQ(acks[0], json({{"type", "heartbeat-ack"}, {"sentAt", 1500.25}}));
    EXPECT_EQ(acks[1], json({{"type", "heartbeat-ack"}, {"sentAt", "abc"}}));
    EXPECT_EQ(acks[2], json({{"type", "heartbeat-ack"}, {"sentAt", {{"a", json::array({1, nullptr})}}}}));
    settle();
    EXPECT_EQ(received(conn, "heartbeat-ack", 4, from, 0ms).size(), 3u);
    EXPECT_TRUE(recorder.events(eventsBefore).empty());
    EXPECT_EQ(client.status.load(), 2);
}

TEST_F(RoomClientBrowserHost, CarriesFileMessagesAndChunksBothWays)
{
    const std::string code = hostRoom();
    RoomClient client;
    RoomRecorder recorder;
    recorder.attach(client);
    const auto [conn, ownId] = joinAndWait(client, recorder, optionsFor(*server, code));
    ASSERT_FALSE(conn.empty());

    const json meta = {{"type", "file-meta"}, {"transferId", 7}, {"name", "a.wav"}, {"size", 3}, {"from", "x"}};
    const json complete = {{"type", "file-complete"}, {"transferId", 7}};
    const std::vector<std::uint8_t> chunk{0, 0, 0, 7, 0, 0, 0, 0, 9, 8, 7};
    browser->call("send", {conn, meta});
    browser->call("send", {conn, BrowserPeer::bytes(chunk)});
    browser->call("send", {conn, complete});
    const auto messages = recorder.waitKind("file-message", 2, 10s);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0]["value"], meta);
    EXPECT_EQ(messages[1]["value"], complete);
    const auto chunks = recorder.ofKind("chunk");
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0]["bytes"].get<std::vector<std::uint8_t>>(), chunk);

    const size_t from = browser->mark();
    const json ours = {{"type", "file-meta"}, {"transferId", 9}, {"name", "b.txt"}, {"size", 70000}};
    client.send(ours);
    const std::vector<std::uint8_t> big(70000, 5);
    client.sendBinary(big.data(), big.size());
    EXPECT_LT(client.bufferedAmount(), 1u << 20);
    const auto metas = received(conn, "file-meta", 1, from);
    ASSERT_EQ(metas.size(), 1u);
    EXPECT_EQ(metas[0], ours);
    const auto binary = browser->waitEvent(
        [&](const json& e) { return e.value("conn", "") == conn && e.value("type", "") == "data" && e["value"].contains("$bytes"); },
        15s, from);
    ASSERT_TRUE(binary);
    EXPECT_EQ(BrowserPeer::bytesOf((*binary)["value"]), big);
}

TEST_F(RoomClientBrowserHost, ListenSwitchIsAnnouncedOnlyWhenItChanges)
{
    const std::string code = hostRoom();
    RoomClient client;
    RoomRecorder recorder;
    recorder.attach(client);
    const auto [conn, ownId] = joinAndWait(client, recorder, optionsFor(*server, code));
    ASSERT_FALSE(conn.empty());
    ASSERT_EQ(received(conn, "peer-info", 1, 0).size(), 1u);
    const size_t from = browser->mark();
    client.setListen(false);
    client.setListen(true);
    client.setListen(true);
    client.setListen(false);
    const auto infos = received(conn, "peer-info", 2, from);
    ASSERT_EQ(infos.size(), 2u);
    EXPECT_EQ(infos[0]["listen"], true);
    EXPECT_EQ(infos[1]["listen"], false);
    settle();
    EXPECT_EQ(received(conn, "peer-info", 3, from, 0ms).size(), 2u);
    EXPECT_FALSE(client.getPresence()[0].listen);
}

TEST_F(RoomClientBrowserHost, LeaveSaysStopAndReportsNothing)
{
    const std::string code = hostRoom();
    RoomClient client;
    RoomRecorder recorder;
    recorder.attach(client);
    const auto [conn, ownId] = joinAndWait(client, recorder, optionsFor(*server, code));
    ASSERT_FALSE(conn.empty());
    const auto starts = received(conn, "audio-stream-start", 1, 0);
    ASSERT_EQ(starts.size(), 1u);
    settle();
    const size_t from = browser->mark();
    const size_t before = recorder.mark();
    client.leave();
    EXPECT_EQ(client.status.load(), 0);
    EXPECT_EQ(client.listenerCount.load(), 0);
    const auto stops = received(conn, "audio-stream-stop", 1, from);
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0], json({{"type", "audio-stream-stop"}, {"streamId", starts[0]["streamId"]}}));
    EXPECT_TRUE(browser->waitEvent([&](const json& e) { return e.value("conn", "") == conn && e.value("type", "") == "close"; },
                                   15s, from));
    settle();
    EXPECT_TRUE(recorder.events(before).empty());
    EXPECT_EQ(client.getPresence().size(), 2u);
    EXPECT_EQ(client.getPresence()[1].name, "Host");
}

// Joining again leaves the old room first: the old host hears "audio-stream-stop".
TEST_F(RoomClientBrowserHost, JoiningAgainLeavesTheOldRoomFirst)
{
    const std::string first = hostRoom();
    RoomClient client;
    RoomRecorder recorder;
    recorder.attach(client);
    const auto [conn, ownId] = joinAndWait(client, recorder, optionsFor(*server, first));
    ASSERT_FALSE(conn.empty());
    const std::string firstHost = hostName;
    const std::string second = hostRoom();
    const size_t from = browser->mark();
    const size_t before = recorder.mark();
    client.join(optionsFor(*server, second));
    EXPECT_EQ(received(conn, "audio-stream-stop", 1, from).size(), 1u);
    EXPECT_FALSE(waitMember(from).is_null());
    ASSERT_TRUE(recorder.waitStatus("Connected to room", 15s, before));
    EXPECT_EQ(recorder.statusTexts(before),
              (std::vector<std::string>{"Contacting signaling server", "Connecting to room host", "Connected to room"}));
    browser->call("destroyPeer", {firstHost});
}

TEST_F(RoomClientBrowserHost, HostClosingTheLinkIsReportedOnce)
{
    const std::string code = hostRoom();
    RoomClient client;
    RoomRecorder recorder;
    recorder.attach(client);
    const auto [conn, ownId] = joinAndWait(client, recorder, optionsFor(*server, code));
    ASSERT_FALSE(conn.empty());
    const size_t before = recorder.mark();
    browser->call("closeConn", {conn});
    ASSERT_TRUE(recorder.waitStatus("Lost connection to room host", 15s, before));
    settle();
    const auto statuses = recorder.ofKind("status", before);
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0]["value"], 3);
    EXPECT_EQ(client.status.load(), 3);
}

// Each case runs against a server of its own, which the test then ends. A lost socket may
// come with the socket's error text first.
TEST_F(RoomClientBrowserHost, LosingTheSignalingServer)
{
    for (const bool hostGoneFirst : {false, true})
    {
        SCOPED_TRACE(hostGoneFirst ? "host link closed first" : "server gone while connected");
        PeerServerProcess own;
        static int counter = 0;
        const std::string name = "lonely" + std::to_string(++counter);
        const std::string code = freshCode();
        browser->call("createPeer", {name, "lumbrane-" + code, {{"port", own.port()}}});
        browser->call("roomHost", {name, json::object()});
        RoomClient client;
        RoomRecorder recorder;
        recorder.attach(client);
        const size_t from = browser->mark();
        client.join(optionsFor(own, code));
        auto connection = browser->waitEvent(
            [&](const json& e) { return e.value("type", "") == "connection" && e.value("peer", "") == name; }, 15s,
            from);
        ASSERT_TRUE(connection);
        ASSERT_TRUE(recorder.waitStatus("Connected to room", 15s));
        const size_t before = recorder.mark();
        if (hostGoneFirst)
        {
            browser->call("closeConn", {(*connection)["conn"]});
            ASSERT_TRUE(recorder.waitStatus("Lost connection to room host", 15s, before));
        }
        own.kill();
        if (!hostGoneFirst)
            ASSERT_EQ(recorder.waitKind("status", 1, 15s, before).size(), 1u);
        settle();
        const auto texts = recorder.statusTexts(before);
        ASSERT_FALSE(texts.empty());
        if (hostGoneFirst)
        {
            // The socket's close is no news once the room is in error; its error text may be.
            EXPECT_EQ(texts[0], "Lost connection to room host");
            for (size_t i = 1; i < texts.size(); ++i)
                EXPECT_EQ(texts[i].rfind("Signaling error: ", 0), 0u) << texts[i];
        }
        else
        {
            ASSERT_EQ(texts.size(), 1u) << json(texts).dump();
            EXPECT_TRUE(texts[0] == "Signaling connection lost" || texts[0].rfind("Signaling error: ", 0) == 0)
                << texts[0];
        }
        EXPECT_EQ(client.status.load(), 3);
        browser->call("destroyPeer", {name});
    }
}

// Joining and leaving while the host keeps talking: whatever a handler of the old room was
// doing, nothing is reported once leave has returned.
TEST_F(RoomClientBrowserHost, NothingIsReportedAfterLeaveReturns)
{
    const std::string code = hostRoom();
    RoomClient client;
    RoomRecorder recorder;
    recorder.attach(client);
    for (int round = 0; round < 4; ++round)
    {
        SCOPED_TRACE(round);
        const auto [conn, ownId] = joinAndWait(client, recorder, optionsFor(*server, code));
        ASSERT_FALSE(conn.empty());
        for (int i = 0; i < 20; ++i)
        {
            browser->call("send", {conn, {{"type", "peer-list"}, {"peers", {{"lmveltor-p" + std::to_string(i), "P"}}}}});
            browser->call("send", {conn, {{"type", "file-meta"}, {"transferId", i}}});
        }
        client.leave();
        const size_t after = recorder.mark();
        EXPECT_EQ(client.status.load(), 0);
        settle();
        EXPECT_TRUE(recorder.events(after).empty()) << recorder.events(after).front().dump();
    }
}

}  // namespace
}  // namespace lumbrane
