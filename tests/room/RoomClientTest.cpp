#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <set>
#include <thread>
#include <tuple>

#include <rtc/configuration.hpp>

#include "net/RandomId.h"
#include "net/support/LogWatch.h"
#include "room/RoomClient.h"
#include "room/RoomHost.h"
#include "room/support/AudioPump.h"
#include "room/support/RoomMember.h"
#include "room/support/RoomRecorder.h"
#include "room/support/RoomServerSuite.h"
#include "support/BrowserPeer.h"
#include "support/PeerServerProcess.h"
#include "support/WaitUntil.h"

namespace lumbrane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::BrowserPeer;
using test::LogWatch;
using test::PeerServerProcess;
using test::AudioPump;
using test::EventLog;
using test::RoomMember;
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
    EXPECT_TRUE(recorder.events.all().empty());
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
        const auto errors = recorder.events.waitFor([](const json& e) { return e["kind"] == "status" && e["value"] == 3; },
                                             1, 10s);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0]["text"].get<std::string>().rfind(c.expectedPrefix, 0), 0u) << errors[0].dump();
        settle();
        const auto texts = recorder.statusTexts();
        ASSERT_EQ(texts.size(), 2u);
        EXPECT_EQ(texts[0], "Contacting signaling server");
        EXPECT_EQ(client.status.load(), 3);
        const size_t before = recorder.events.mark();
        client.leave();
        EXPECT_EQ(client.status.load(), 0);
        EXPECT_TRUE(recorder.events.all(before).empty());
    }
}

class RoomClientServer : public test::RoomServerSuite
{
};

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
    const size_t before = recorder.events.mark();
    client.leave();
    settle();
    EXPECT_TRUE(recorder.events.all(before).empty());
    EXPECT_EQ(client.status.load(), 0);
}

TEST_F(RoomClientServer, LeavingWhileConnectingReportsNothing)
{
    RoomClient client;
    RoomRecorder recorder;
    recorder.attach(client);
    client.join(optionsFor(*server, freshCode()));
    ASSERT_TRUE(recorder.waitStatus("Connecting to room host", 10s));
    const size_t before = recorder.events.mark();
    client.leave();
    settle();
    EXPECT_TRUE(recorder.events.all(before).empty());
    EXPECT_EQ(client.status.load(), 0);
}

// One headless browser for a whole suite of a server fixture.
template <typename Base>
class WithBrowser : public Base
{
protected:
    static void SetUpTestSuite()
    {
        Base::SetUpTestSuite();
        browser = new BrowserPeer();
    }
    static void TearDownTestSuite()
    {
        delete browser;
        browser = nullptr;
        Base::TearDownTestSuite();
    }

    // Waits until the page hears a tone near `hz` on `call`.
    static bool browserHears(const std::string& call, double hz)
    {
        for (int i = 0; i < 50; ++i)
        {
            const auto a = browser->call("analyse", {call});
            if (a.value("level", 0.0) > 0.02 && std::abs(a.value("pitch", 0.0) - hz) < 30)
                return true;
            std::this_thread::sleep_for(200ms);
        }
        return false;
    }

    inline static BrowserPeer* browser = nullptr;
};

// One member of a room of ours, with its reports recorded and, once started, a tone going
// out through its sendAudio as the engine's sender thread would.
template <typename Room>
struct Party
{
    Party() { recorder.attach(room); }
    ~Party()
    {
        pump.reset();
        room.leave();
    }

    void startSending(double hz)
    {
        pump = std::make_unique<AudioPump>(
            [this](const std::uint8_t* data, std::size_t size, std::uint32_t timestamp) {
                room.sendAudio(data, size, timestamp);
            },
            hz);
    }

    // Waits until every started stream that has not ended carries sound; returns the names
    // those streams announced.
    std::multiset<std::string> hearing(size_t count, size_t from = 0)
    {
        std::multiset<std::string> names;
        const auto started = recorder.waitKind("started", count, 20s, from);
        for (const auto& e : started)
        {
            if (!recorder.waitLoudAudio(e["id"], 24000, 15s))
                ADD_FAILURE() << "no sound on " << e["id"] << " (" << recorder.audio(e["id"]).frames << " frames)";
            names.insert(e["info"].value("name", ""));
        }
        return names;
    }

    bool waitPresence(const std::vector<PresenceEntry>& expected)
    {
        for (int i = 0; i < 100; ++i)
        {
            if (sorted(room.getPresence()) == sorted(expected))
                return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    bool waitListeners(int count)
    {
        for (int i = 0; i < 150 && room.listenerCount.load() != count; ++i)
            std::this_thread::sleep_for(100ms);
        return room.listenerCount.load() == count;
    }

    static std::vector<PresenceEntry> sorted(std::vector<PresenceEntry> entries)
    {
        std::sort(entries.begin(), entries.end(), [](const PresenceEntry& a, const PresenceEntry& b) {
            return std::tie(a.name, a.role, a.listen, a.isSelf) < std::tie(b.name, b.role, b.listen, b.isSelf);
        });
        return entries;
    }

    RoomRecorder recorder;
    Room room;
    std::unique_ptr<AudioPump> pump;
};

// Our host and two of our clients, all listening, each sending a tone of its own.
class RoomOfOurs : public RoomClientServer
{
protected:
    RoomOptions memberOptions(const std::string& nickname) const
    {
        auto options = optionsFor(*server, code);
        options.nickname = nickname;
        options.streamName = nickname + "'s mix";
        options.listen = true;
        return options;
    }

    std::string hostingText(const std::string& occupancy) const
    {
        return "Hosting '" + code + "' \u2014 " + occupancy;
    }

    // Creates the room and joins both clients, one after the other.
    void gather()
    {
        host.room.create(memberOptions("Hana"));
        ASSERT_TRUE(host.recorder.waitStatus(hostingText("waiting for peers"), 10s));
        for (auto* client : {&ana, &ben})
        {
            client->room.join(memberOptions(client == &ana ? "Ana" : "Ben"));
            ASSERT_TRUE(client->recorder.waitStatus("Connected to room", 15s));
        }
        host.startSending(440);
        ana.startSending(660);
        ben.startSending(880);
    }

    const std::string code = freshCode();
    Party<RoomHost> host;
    Party<RoomClient> ana;
    Party<RoomClient> ben;
};

using Names = std::multiset<std::string>;

// A room at its member limit refuses an offer without a word: the member gives up after its
// wait and says why, and gets in once a place is free. A link that opened, or a leave, ends
// the wait with nothing more to report.
TEST_F(RoomClientServer, AJoinNobodyAnswersGivesUpAndSaysWhy)
{
    constexpr auto wait = 5s;
    const std::string code = freshCode();
    const std::vector<std::string> joined{"Contacting signaling server", "Connecting to room host", "Connected to room"};
    const std::string noAnswer = "No answer from the room host \u2014 the room may be full";
    Party<RoomHost> host;
    host.room.memberLimit = 1;
    host.room.create(optionsFor(*server, code));
    ASSERT_TRUE(host.recorder.waitStatus("Hosting '" + code + "' \u2014 waiting for peers", 10s));
    host.startSending(440);

    // Each member's sender runs from its join on, as the engine's does.
    Party<RoomClient> first, quitter, late;
    for (auto* member : {&first, &quitter, &late})
    {
        member->room.hostLinkTime = wait;
        member->startSending(660);
    }
    first.room.join(optionsFor(*server, code));
    ASSERT_TRUE(first.recorder.waitStatus("Connected to room", 15s));

    quitter.room.join(optionsFor(*server, code));
    ASSERT_TRUE(quitter.recorder.waitStatus("Connecting to room host", 10s));
    quitter.room.leave();
    const size_t quitMark = quitter.recorder.events.mark();

    late.room.join(optionsFor(*server, code));
    ASSERT_TRUE(late.recorder.waitStatus(noAnswer, wait + 10s));
    EXPECT_EQ(late.recorder.statusTexts(),
              (std::vector<std::string>{"Contacting signaling server", "Connecting to room host", noAnswer}));
    EXPECT_EQ(late.room.status.load(), 3);
    // Both waits were over by then: neither the member in the room nor the one that left
    // heard of them.
    EXPECT_EQ(first.recorder.statusTexts(), joined);
    EXPECT_EQ(first.room.status.load(), 2);
    EXPECT_TRUE(quitter.recorder.events.all(quitMark).empty());
    EXPECT_EQ(quitter.room.status.load(), 0);

    // A place comes free: the same member joins, as after any failed join.
    const size_t hostMark = host.recorder.events.mark();
    first.room.leave();
    ASSERT_TRUE(host.recorder.waitStatus("Hosting '" + code + "' \u2014 waiting for peers", 15s, hostMark));
    const size_t again = late.recorder.events.mark();
    late.room.join(optionsFor(*server, code));
    ASSERT_TRUE(late.recorder.waitStatus("Connected to room", 15s, again));
    EXPECT_TRUE(host.recorder.waitStatus("Hosting '" + code + "' \u2014 1 in room", 15s, hostMark));
    EXPECT_EQ(late.recorder.statusTexts(again), joined);
}

TEST_F(RoomOfOurs, EveryListeningMemberHearsTheOthers)
{
    ASSERT_NO_FATAL_FAILURE(gather());
    const std::vector<std::string> joined{"Contacting signaling server", "Connecting to room host", "Connected to room"};
    EXPECT_EQ(ana.recorder.statusTexts(), joined);
    EXPECT_EQ(ben.recorder.statusTexts(), joined);
    // Each side sees the link open on its own.
    EXPECT_TRUE(host.recorder.waitStatus(hostingText("2 in room"), 10s));
    EXPECT_EQ(host.recorder.statusTexts(),
              (std::vector<std::string>{"Contacting signaling server", hostingText("waiting for peers"),
                                        hostingText("1 in room"), hostingText("2 in room")}));

    EXPECT_EQ(host.hearing(2), (Names{"Ana's mix", "Ben's mix"}));
    EXPECT_EQ(ana.hearing(2), (Names{"Hana's mix", "Ben's mix"}));
    EXPECT_EQ(ben.hearing(2), (Names{"Hana's mix", "Ana's mix"}));
    EXPECT_TRUE(host.waitListeners(2));
    EXPECT_TRUE(ana.waitListeners(2));
    EXPECT_TRUE(ben.waitListeners(2));

    EXPECT_TRUE(host.waitPresence({{"Hana", PresenceRole::host, true, true},
                                   {"Ana", PresenceRole::plugin, true, false},
                                   {"Ben", PresenceRole::plugin, true, false}}));
    EXPECT_TRUE(ana.waitPresence({{"Ana", PresenceRole::plugin, true, true},
                                  {"Hana", PresenceRole::host, false, false},
                                  {"Ben", PresenceRole::plugin, true, false}}));
    EXPECT_TRUE(ben.waitPresence({{"Ben", PresenceRole::plugin, true, true},
                                  {"Hana", PresenceRole::host, false, false},
                                  {"Ana", PresenceRole::plugin, true, false}}));
    for (auto* party : {&ana, &ben})
        EXPECT_TRUE(party->recorder.ofKind("ended").empty());
}

// Switching listening off ends the calls a member answered and makes the others hang up on
// it; switching it on again brings new calls. Its own calls go on throughout.
TEST_F(RoomOfOurs, ListeningOffAndOnAgain)
{
    ASSERT_NO_FATAL_FAILURE(gather());
    ASSERT_EQ(ana.hearing(2).size(), 2u);
    ASSERT_TRUE(host.waitListeners(2));
    ASSERT_TRUE(ben.waitListeners(2));

    const size_t before = ana.recorder.events.mark();
    const size_t hostBefore = host.recorder.events.mark();
    ana.room.setListen(false);
    EXPECT_EQ(ana.recorder.ofKind("ended", before).size(), 2u);
    EXPECT_TRUE(host.waitListeners(1));
    EXPECT_TRUE(ben.waitListeners(1));
    EXPECT_TRUE(host.waitPresence({{"Hana", PresenceRole::host, true, true},
                                   {"Ana", PresenceRole::plugin, false, false},
                                   {"Ben", PresenceRole::plugin, true, false}}));
    EXPECT_EQ(ana.room.getPresence()[0], (PresenceEntry{"Ana", PresenceRole::plugin, false, true}));
    // Ana still sends to both.
    EXPECT_EQ(ana.room.listenerCount.load(), 2);
    EXPECT_TRUE(host.recorder.ofKind("ended", hostBefore).empty());

    const size_t again = ana.recorder.events.mark();
    ana.room.setListen(true);
    EXPECT_TRUE(host.waitListeners(2));
    EXPECT_TRUE(ben.waitListeners(2));
    EXPECT_EQ(ana.hearing(2, again), (Names{"Hana's mix", "Ben's mix"}));
}

// Ben leaves: everyone drops him. Then the host goes: Ana has lost her host.
TEST_F(RoomOfOurs, AClientLeavesAndTheOtherLosesItsHost)
{
    ASSERT_NO_FATAL_FAILURE(gather());
    ASSERT_EQ(ana.hearing(2).size(), 2u);
    ASSERT_EQ(host.hearing(2).size(), 2u);

    const size_t hostBefore = host.recorder.events.mark();
    const size_t anaBefore = ana.recorder.events.mark();
    ben.pump.reset();
    ben.room.leave();
    EXPECT_TRUE(host.recorder.waitStatus(hostingText("1 in room"), 15s, hostBefore));
    EXPECT_TRUE(host.waitListeners(1));
    EXPECT_TRUE(ana.waitListeners(1));
    EXPECT_EQ(host.recorder.waitKind("ended", 1, 15s, hostBefore).size(), 1u);
    EXPECT_TRUE(host.waitPresence({{"Hana", PresenceRole::host, true, true},
                                   {"Ana", PresenceRole::plugin, true, false}}));
    EXPECT_TRUE(ana.waitPresence({{"Ana", PresenceRole::plugin, true, true},
                                  {"Hana", PresenceRole::host, false, false}}));
    EXPECT_TRUE(ben.recorder.statusTexts(0).size() == 3u);

    host.pump.reset();
    host.room.leave();
    EXPECT_TRUE(ana.recorder.waitStatus("Lost connection to room host", 40s, anaBefore));
    EXPECT_EQ(ana.room.status.load(), 3);
}

// Every peer whose call `member` answered and whose track opened, counted from `from`.
std::set<std::string> callersHeard(const RoomMember& member, size_t from = 0)
{
    std::set<std::string> heard;
    for (const auto& offer : member.events.matching(EventLog::kind("offer"), from))
        if (!member.events
                 .matching([&](const json& e) {
                     return e.value("kind", "") == "callOpen" && e["connectionId"] == offer["connectionId"];
                 },
                           from)
                 .empty())
            heard.insert(offer["src"].get<std::string>());
    return heard;
}

// A member's program goes away and comes back under the same peer id (PeerJS keeps it): the
// host takes its new data link, and the host and both clients call it again, although their
// old calls to it were still up when it came back.
TEST_F(RoomOfOurs, AMemberBackUnderItsIdIsCalledAgain)
{
    ASSERT_NO_FATAL_FAILURE(gather());
    const std::string hostId = "lumbrane-" + code;
    auto first = std::make_unique<RoomMember>(server->url(), hostId, RoomMember::Options{"binary", true});
    ASSERT_TRUE(first->registered());
    ASSERT_TRUE(first->join());
    first->greet("Mo", true);
    ASSERT_TRUE(test::waitUntil([&] { return callersHeard(*first).size() == 3; }, 30s));
    ASSERT_TRUE(host.waitListeners(3));

    // The old program loses the server; its connections linger, as a vanished program's do
    // until they time out.
    first->dropSignaling();
    std::unique_ptr<RoomMember> back;
    for (int attempt = 0; attempt < 20 && !back; ++attempt)
    {
        std::this_thread::sleep_for(200ms);
        back = std::make_unique<RoomMember>(server->url(), hostId, RoomMember::Options{"binary", true, first->id()});
        if (!back->registered())
            back.reset();
    }
    ASSERT_TRUE(back);
    ASSERT_TRUE(back->join());
    back->greet("Mo", true);
    // The host sees the new link replace the old one, so it calls again at once.
    EXPECT_TRUE(test::waitUntil([&] { return callersHeard(*back).count(hostId) == 1; }, 30s));

    // The clients learn nothing from the member list; their old calls end once the old
    // connections are gone, and since the member still listens they call again.
    first.reset();
    EXPECT_TRUE(test::waitUntil([&] { return callersHeard(*back).size() == 3; }, 60s))
        << callersHeard(*back).size() << " callers heard";
    EXPECT_TRUE(host.waitListeners(3));
    EXPECT_TRUE(ana.waitListeners(3));
    EXPECT_TRUE(ben.waitListeners(3));
    EXPECT_TRUE(test::waitUntil([&] { return back->decodedFrames() > 500; }, 15s));
}

// A second host cannot take a code in use; a client joining it reaches the first host.
TEST_F(RoomOfOurs, ATakenCodeLeavesTheFirstHostInCharge)
{
    host.room.create(memberOptions("Hana"));
    ASSERT_TRUE(host.recorder.waitStatus(hostingText("waiting for peers"), 10s));
    Party<RoomHost> rival;
    rival.room.create(memberOptions("Rita"));
    EXPECT_TRUE(rival.recorder.waitStatus("That code is taken \u2014 click Create Room again", 10s));
    ana.room.join(memberOptions("Ana"));
    ASSERT_TRUE(ana.recorder.waitStatus("Connected to room", 15s));
    EXPECT_TRUE(host.recorder.waitStatus(hostingText("1 in room"), 10s));
    EXPECT_TRUE(ana.waitPresence({{"Ana", PresenceRole::plugin, true, true},
                                  {"Hana", PresenceRole::host, false, false}}));
    EXPECT_EQ(rival.room.status.load(), 3);
}

class RoomOfOursWithABrowser : public WithBrowser<RoomOfOurs>
{
};

// Our host, our client and a browser member speaking the room protocol from PeerJS: the
// browser hears both of ours, and both of ours hear the browser.
TEST_F(RoomOfOursWithABrowser, BrowserMemberHearsAndIsHeard)
{
    host.room.create(memberOptions("Hana"));
    ASSERT_TRUE(host.recorder.waitStatus(hostingText("waiting for peers"), 10s));
    ana.room.join(memberOptions("Ana"));
    ASSERT_TRUE(ana.recorder.waitStatus("Connected to room", 15s));
    host.startSending(440);
    ana.startSending(660);

    const std::string browserId = "browser-" + randomId(10);
    browser->call("createPeer", {"bro", browserId, {{"port", server->port()}}});
    const size_t from = browser->mark();
    browser->call("roomJoin", {"bro", "bro-host", "lumbrane-" + code,
                               {{"nickname", "Bro"}, {"streamName", "Bro's voice"}, {"freq", 330}}});

    // Both of ours call the browser, which counts as listening.
    const auto calls = browser->collectEvents(
        [](const json& e) { return e.value("type", "") == "call" && e.value("peer", "") == "bro"; }, 2, 20s, from);
    ASSERT_EQ(calls.size(), 2u);
    std::map<std::string, std::string> callByName;
    for (const auto& call : calls)
        callByName[call["metadata"].value("name", "")] = call["call"];
    ASSERT_EQ(callByName.size(), 2u);
    EXPECT_TRUE(browserHears(callByName["Hana's mix"], 440.0));
    EXPECT_TRUE(browserHears(callByName["Ana's mix"], 660.0));

    // The browser calls both of ours back.
    EXPECT_EQ(host.hearing(2), (Names{"Ana's mix", "Bro's voice"}));
    EXPECT_EQ(ana.hearing(2), (Names{"Hana's mix", "Bro's voice"}));
    const auto placed = browser->call("roomCalls", {"bro"});
    EXPECT_EQ(placed.size(), 2u);
    EXPECT_TRUE(placed.contains("lumbrane-" + code));

    EXPECT_TRUE(host.waitPresence({{"Hana", PresenceRole::host, true, true},
                                   {"Ana", PresenceRole::plugin, true, false},
                                   {"Bro", PresenceRole::browser, true, false}}));
    EXPECT_TRUE(ana.waitPresence({{"Ana", PresenceRole::plugin, true, true},
                                  {"Hana", PresenceRole::host, false, false},
                                  {"Bro", PresenceRole::browser, true, false}}));

    // The browser leaves: its calls end on both of ours and nobody calls it any more.
    const size_t hostBefore = host.recorder.events.mark();
    const size_t anaBefore = ana.recorder.events.mark();
    browser->call("roomLeave", {"bro"});
    EXPECT_EQ(host.recorder.waitKind("ended", 1, 40s, hostBefore).size(), 1u);
    EXPECT_EQ(ana.recorder.waitKind("ended", 1, 40s, anaBefore).size(), 1u);
    EXPECT_TRUE(host.waitListeners(1));
    EXPECT_TRUE(ana.waitListeners(1));
    browser->call("destroyPeer", {"bro"});
}

// A browser PeerJS peer plays the host side of the room protocol.
class RoomClientBrowserHost : public WithBrowser<RoomClientServer>
{
protected:
    void SetUp() override { recorder.attach(client); }

    void TearDown() override
    {
        client.leave();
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

    struct Joined
    {
        std::string code;
        std::string conn;   // the host's side of the client's data connection; empty on failure
        std::string ownId;  // the client's peer id
        size_t joinedAt;    // the page's output mark before the join
    };

    // Joins the fixture's client to `code` and waits until both sides see the link open.
    Joined joinAndWait(const RoomOptions& options)
    {
        const size_t from = browser->mark();
        client.join(options);
        const json member = waitMember(from);
        EXPECT_TRUE(recorder.waitStatus("Connected to room", 15s));
        if (member.is_null())
            return {options.roomCode, "", "", from};
        // The page sends its last automatic member list as it handles our "peer-info": once it
        // has that, a list the test sends reaches us after all of them (the channel is ordered).
        EXPECT_EQ(received(member["conn"], "peer-info", 1, from).size(), 1u);
        return {options.roomCode, member["conn"], member["remote"], from};
    }

    // Hosts a fresh room on the page and joins the fixture's client to it.
    Joined joinFresh(bool listen = false, const std::function<void(RoomOptions&)>& adjust = {},
                     const json& hostOptions = json::object())
    {
        auto options = optionsFor(*server, hostRoom(hostOptions));
        options.listen = listen;
        if (adjust)
            adjust(options);
        return joinAndWait(options);
    }

    // The next call that the page peer `peer` receives from `remote`.
    json waitCall(const std::string& peer, const std::string& remote, size_t from,
                  std::chrono::milliseconds timeout = 15s)
    {
        auto call = browser->waitEvent(
            [&](const json& e) {
                return e.value("type", "") == "call" && e.value("peer", "") == peer && e.value("remote", "") == remote;
            },
            timeout, from);
        return call ? *call : json();
    }

    // The client counts a call once it has been placed, which is after its offer went out.
    bool waitListenerCount(int count)
    {
        for (int i = 0; i < 100 && client.listenerCount.load() != count; ++i)
            std::this_thread::sleep_for(50ms);
        return client.listenerCount.load() == count;
    }

    // RTP packets that a page call has received so far.
    long packetsReceived(const std::string& call)
    {
        long packets = 0;
        for (const auto& row : browser->call("rtpStats", {call}))
            if (row.value("type", "") == "inbound-rtp")
                packets += row.value("packets", 0L);
        return packets;
    }

    std::string hostName;
    RoomRecorder recorder;
    RoomClient client;
};


TEST_F(RoomClientBrowserHost, JoinsGreetsAndFollowsEveryMemberList)
{
    LogWatch log;
    const auto [code, conn, ownId, from] = joinFresh(
        true,
        [](RoomOptions& options) {
            options.nickname = "Ana";
            options.streamName = "Keys";
            options.hostName = "TestDAW";
            options.clientName = "Lumbrane Veltor 1.0";
            options.bitrate = 128000;
            options.mode = "low-latency";
            options.frameMs = 10;
        },
        {{"nickname", "Bea"}});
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
    // A message that reaches the page before its side of the link opens prompts a list that
    // goes to no one, so the page says how many we were sent. Both the open and the peer-info
    // have been handled by now: the count is final.
    const int lists = browser->call("roomSentTo", {conn}).value("peer-list", 0);
    EXPECT_GE(lists, 1);
    EXPECT_LE(lists, 3);
    const auto starts = received(conn, "audio-stream-start", lists + 1, from);
    ASSERT_EQ(starts.size(), static_cast<size_t>(lists + 1));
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
    EXPECT_EQ(recorder.waitKind("listeners", lists, 10s).size(), static_cast<size_t>(lists));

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

    // Members the next list leaves out are gone; this client and the host never are.
    const size_t beforeShorter = browser->mark();
    const size_t leftMark = recorder.events.mark();
    browser->call("roomBroadcast", {hostName,
                                    {{"type", "peer-list"},
                                     {"peers", {{"browser-x", ""}, {"lmveltor-num", 3}}},
                                     {"peerMeta", json::object()}}});
    ASSERT_EQ(received(conn, "audio-stream-start", 1, beforeShorter).size(), 1u);
    const auto left = recorder.ofKind("left", leftMark);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]["id"], "lmveltor-zed");
}

TEST_F(RoomClientBrowserHost, AnswersHeartbeatsAndIgnoresWhatItDoesNotKnow)
{
    const auto [code, conn, ownId, joinedAt] = joinFresh();
    ASSERT_FALSE(conn.empty());
    settle();
    const size_t from = browser->mark();
    const size_t eventsBefore = recorder.events.mark();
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
    EXPECT_TRUE(recorder.events.all(eventsBefore).empty());
    EXPECT_EQ(client.status.load(), 2);
}

TEST_F(RoomClientBrowserHost, CarriesFileMessagesAndChunksBothWays)
{
    const auto [code, conn, ownId, joinedAt] = joinFresh();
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
    // Whatever "from" says, everything came over the host link.
    EXPECT_EQ(messages[0]["from"], "lumbrane-" + code);
    const auto chunks = recorder.ofKind("chunk");
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0]["bytes"].get<std::vector<std::uint8_t>>(), chunk);
    EXPECT_EQ(chunks[0]["from"], "lumbrane-" + code);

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
    const auto [code, conn, ownId, joinedAt] = joinFresh();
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
    const auto [code, conn, ownId, joinedAt] = joinFresh();
    ASSERT_FALSE(conn.empty());
    const auto starts = received(conn, "audio-stream-start", 1, 0);
    ASSERT_EQ(starts.size(), 1u);
    settle();
    const size_t from = browser->mark();
    const size_t before = recorder.events.mark();
    client.leave();
    EXPECT_EQ(client.status.load(), 0);
    EXPECT_EQ(client.listenerCount.load(), 0);
    const auto stops = received(conn, "audio-stream-stop", 1, from);
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0], json({{"type", "audio-stream-stop"}, {"streamId", starts[0]["streamId"]}}));
    EXPECT_TRUE(browser->waitEvent([&](const json& e) { return e.value("conn", "") == conn && e.value("type", "") == "close"; },
                                   15s, from));
    settle();
    EXPECT_TRUE(recorder.events.all(before).empty());
    EXPECT_EQ(client.getPresence().size(), 2u);
    EXPECT_EQ(client.getPresence()[1].name, "Host");
}

// Joining again leaves the old room first: the old host hears "audio-stream-stop".
TEST_F(RoomClientBrowserHost, JoiningAgainLeavesTheOldRoomFirst)
{
    const auto [first, conn, ownId, joinedAt] = joinFresh();
    ASSERT_FALSE(conn.empty());
    const std::string firstHost = hostName;
    const std::string second = hostRoom();
    const size_t from = browser->mark();
    const size_t before = recorder.events.mark();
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
    const auto [code, conn, ownId, joinedAt] = joinFresh();
    ASSERT_FALSE(conn.empty());
    const size_t before = recorder.events.mark();
    browser->call("closeConn", {conn});
    ASSERT_TRUE(recorder.waitStatus("Lost connection to room host", 15s, before));
    settle();
    const auto statuses = recorder.ofKind("status", before);
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0]["value"], 3);
    EXPECT_EQ(client.status.load(), 3);
    // Everything relayed through the host ended with its link.
    const auto left = recorder.ofKind("left", before);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]["id"], "lumbrane-" + code);
}

// Each case runs against a server of its own, which the test then ends for good: the client
// looks for it again for its (here shortened) rejoin time, then gives up.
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
        client.signalingRejoinTime = 1s;
        RoomRecorder recorder;
        recorder.attach(client);
        const size_t from = browser->mark();
        client.join(optionsFor(own, code));
        auto connection = browser->waitEvent(
            [&](const json& e) { return e.value("type", "") == "connection" && e.value("peer", "") == name; }, 15s,
            from);
        ASSERT_TRUE(connection);
        ASSERT_TRUE(recorder.waitStatus("Connected to room", 15s));
        const size_t before = recorder.events.mark();
        if (hostGoneFirst)
        {
            browser->call("closeConn", {(*connection)["conn"]});
            ASSERT_TRUE(recorder.waitStatus("Lost connection to room host", 15s, before));
        }
        own.kill();
        if (!hostGoneFirst)
            ASSERT_TRUE(recorder.waitStatus("Signaling connection lost", 15s, before));
        settle();
        const auto texts = recorder.statusTexts(before);
        ASSERT_FALSE(texts.empty());
        if (hostGoneFirst)
        {
            // The socket's loss is no news once the room is in error.
            EXPECT_EQ(texts, std::vector<std::string>{"Lost connection to room host"});
        }
        else
        {
            // The client looks for the server again, for a while, before it gives up.
            EXPECT_EQ(texts, (std::vector<std::string>{"Connected to room — reconnecting to the signaling server",
                                                       "Signaling connection lost"}));
        }
        EXPECT_EQ(client.status.load(), 3);
        browser->call("destroyPeer", {name});
    }
}

TEST_F(RoomClientBrowserHost, CallsTheListeningHostAndAnswersItsCalls)
{
    const auto [code, conn, ownId, from] = joinFresh(true);
    ASSERT_FALSE(conn.empty());
    const json call = waitCall(hostName, ownId, from);
    ASSERT_FALSE(call.is_null());
    const auto starts = received(conn, "audio-stream-start", 1, from);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(call["metadata"], json({{"channels", 2},
                                      {"frameMs", 20},
                                      {"mode", "compatible"},
                                      {"name", "DAW Audio"},
                                      {"sampleRate", 48000},
                                      {"streamId", starts[0]["streamId"]}}));
    const auto counts = recorder.waitKind("listeners", 1, 10s);
    ASSERT_FALSE(counts.empty());
    EXPECT_EQ(counts[0]["count"], 1);
    EXPECT_EQ(client.listenerCount.load(), 1);

    {
        AudioPump pump([&](const std::uint8_t* data, std::size_t size, std::uint32_t timestamp) {
            client.sendAudio(data, size, timestamp);
        });
        EXPECT_TRUE(browserHears(call["call"], 660.0));
        EXPECT_GT(packetsReceived(call["call"]), 0);
    }

    const json info = {{"name", "Browser Mic"}, {"mode", "low-latency"}, {"frameMs", 10}};
    const std::string incoming = browser->call("call", {hostName, "toClient", ownId, {{"freq", 440}, {"metadata", info}}});
    const auto started = recorder.waitKind("started", 1, 15s);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0]["id"], incoming);
    EXPECT_EQ(started[0]["info"], info);
    EXPECT_TRUE(recorder.waitLoudAudio(incoming, 24000, 15s)) << recorder.audio(incoming).frames;

    browser->call("closeCall", {"toClient"});
    const auto ended = recorder.waitKind("ended", 1, 40s);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0]["id"], incoming);
}

// Offers are answered only while listening; switching off ends every answered call, in
// connection-id order, and tells the host.
TEST_F(RoomClientBrowserHost, ListeningDecidesWhichCallsAreAnswered)
{
    const auto [code, conn, ownId, joinedAt] = joinFresh();
    ASSERT_FALSE(conn.empty());
    browser->call("call", {hostName, "unheard", ownId, json::object()});
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(recorder.ofKind("started").empty());

    client.setListen(true);
    std::set<std::string> ids;
    for (int i = 0; i < 3; ++i)
        ids.insert(browser->call("call", {hostName, "heard" + std::to_string(i), ownId, json::object()}).get<std::string>());
    const auto started = recorder.waitKind("started", 3, 20s);
    ASSERT_EQ(started.size(), 3u);
    // An end that races the report of its start waits for it, out of id order.
    settle();
    const size_t from = browser->mark();
    const size_t before = recorder.events.mark();
    client.setListen(false);
    const auto ended = recorder.ofKind("ended", before);
    ASSERT_EQ(ended.size(), 3u);
    std::vector<std::string> order;
    for (const auto& e : ended)
        order.push_back(e["id"]);
    EXPECT_EQ(order, std::vector<std::string>(ids.begin(), ids.end()));
    const auto infos = received(conn, "peer-info", 1, from);
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0]["listen"], false);
    settle();
    EXPECT_EQ(recorder.ofKind("ended").size(), 3u);
}

// A member list naming 20 listeners: the first 16 ids in byte order are called. Nobody is
// registered under them, so each offer expires and the server's "EXPIRE" ends that call.
TEST_F(RoomClientBrowserHost, CallsAtMostSixteenListenersInIdOrder)
{
    const auto [code, conn, ownId, joinedAt] = joinFresh();
    ASSERT_FALSE(conn.empty());
    settle();
    json peers = {{ownId, "Me"}};
    std::vector<std::string> fakes;
    for (int i = 19; i >= 0; --i)
    {
        const std::string id = "lmveltor-fake" + std::string(i < 10 ? "0" : "") + std::to_string(i);
        peers[id] = "F";
        fakes.insert(fakes.begin(), id);
    }
    const size_t before = recorder.events.mark();
    const size_t frames = server->mark();
    browser->call("roomBroadcast", {hostName,
                                    {{"type", "peer-list"},
                                     {"hostNickname", "H"},
                                     {"peers", peers},
                                     {"peerMeta", {{"lumbrane-" + code, {{"type", "plugin"}, {"listen", false}}}}}}});
    const auto counts = recorder.waitKind("listeners", 1, 10s, before);
    ASSERT_EQ(counts.size(), 1u);
    EXPECT_EQ(counts[0]["count"], 16);

    std::set<std::string> offered;
    for (int i = 0; i < 150 && offered.size() < 16; ++i)
    {
        offered.clear();
        for (const auto& frame : server->framesFrom(ownId, frames))
        {
            const auto message = json::parse(frame.data.value("text", ""), nullptr, false);
            if (message.is_object() && message.value("type", "") == "OFFER")
                offered.insert(message.value("dst", ""));
        }
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(offered, std::set<std::string>(fakes.begin(), fakes.begin() + 16)) << offered.size() << " offered";

    const auto drained = recorder.events.waitFor(
        [](const json& e) { return e["kind"] == "listeners" && e["count"] == 0; }, 1, 30s, before);
    EXPECT_EQ(drained.size(), 1u);
    EXPECT_EQ(client.listenerCount.load(), 0);
    EXPECT_EQ(client.status.load(), 2);
}

// The listener ends our call while it still listens (as a member that went away and came back
// under its id does, once its old connection is found dead): it is called again at once,
// without waiting for a member list.
TEST_F(RoomClientBrowserHost, ACallTheListenerEndsIsPlacedAgainAtOnce)
{
    const auto [code, conn, ownId, from] = joinFresh();
    ASSERT_FALSE(conn.empty());
    const json call = waitCall(hostName, ownId, from);
    ASSERT_FALSE(call.is_null());
    // Hung up only once audio flows: a call dropped before its answer is never reported (the
    // link has no time-out of its own and PeerJS sends nothing).
    AudioPump pump([&](const std::uint8_t* data, std::size_t size, std::uint32_t timestamp) {
        client.sendAudio(data, size, timestamp);
    });
    for (int i = 0; i < 100 && packetsReceived(call["call"]) == 0; ++i)
        std::this_thread::sleep_for(100ms);
    ASSERT_GT(packetsReceived(call["call"]), 0);
    const size_t again = browser->mark();
    browser->call("closeCall", {call["call"]});
    const json second = waitCall(hostName, ownId, again, 40s);
    ASSERT_FALSE(second.is_null());
    EXPECT_NE(second["call"], call["call"]);
    EXPECT_TRUE(waitListenerCount(1));
    for (int i = 0; i < 100 && packetsReceived(second["call"]) == 0; ++i)
        std::this_thread::sleep_for(100ms);
    EXPECT_GT(packetsReceived(second["call"]), 0);
}

// "LEAVE" from a member ends our call to it (one count report) and then its two calls to us,
// in connection-id order; "LEAVE" from the host does the same but leaves the status alone.
TEST_F(RoomClientBrowserHost, LeaveFromAMemberEndsItsCalls)
{
    const std::string memberId = "browser-m" + randomId(8);
    browser->call("createPeer", {"member", memberId, {{"port", server->port()}}});
    const auto [code, conn, ownId, from] = joinFresh(true);
    ASSERT_FALSE(conn.empty());
    ASSERT_FALSE(waitCall(hostName, ownId, from).is_null());
    browser->call("roomBroadcast", {hostName, {{"type", "peer-list"}, {"peers", {{ownId, "Me"}, {memberId, "Mo"}}}}});
    ASSERT_FALSE(waitCall("member", ownId, from).is_null());
    ASSERT_TRUE(waitListenerCount(2));

    std::set<std::string> memberCalls;
    for (const char* name : {"m1", "m2"})
        memberCalls.insert(browser->call("call", {"member", name, ownId, json::object()}).get<std::string>());
    const std::string hostCall = browser->call("call", {hostName, "h1", ownId, json::object()});
    ASSERT_EQ(recorder.waitKind("started", 3, 20s).size(), 3u);

    size_t before = recorder.events.mark();
    browser->call("sendSignal", {"member", {{"type", "LEAVE"}, {"dst", ownId}}});
    auto reports = recorder.events.waitFor([](const json& e) { return e["kind"] != "status"; }, 3, 15s, before);
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0], json({{"kind", "listeners"}, {"count", 1}}));
    EXPECT_EQ(reports[1], json({{"kind", "ended"}, {"id", *memberCalls.begin()}}));
    EXPECT_EQ(reports[2], json({{"kind", "ended"}, {"id", *memberCalls.rbegin()}}));

    before = recorder.events.mark();
    browser->call("sendSignal", {hostName, {{"type", "LEAVE"}, {"dst", ownId}}});
    reports = recorder.events.waitFor([](const json& e) { return e["kind"] != "status"; }, 2, 15s, before);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0], json({{"kind", "listeners"}, {"count", 0}}));
    EXPECT_EQ(reports[1], json({{"kind", "ended"}, {"id", hostCall}}));
    settle();
    EXPECT_TRUE(recorder.ofKind("status", before).empty());
    EXPECT_EQ(client.status.load(), 2);
    browser->call("destroyPeer", {"member"});
}

// The engine is still busy with a stream's start when listening is switched off: the end is
// reported after the start, never before.
TEST_F(RoomClientBrowserHost, AnEndNeverOvertakesItsStart)
{
    std::atomic<bool> starting{false};
    client.onRemoteStreamStarted = [&](const std::string& id, const json& info) {
        starting = true;
        std::this_thread::sleep_for(600ms);
        recorder.events.add({{"kind", "started"}, {"id", id}, {"info", info}});
    };
    const auto [code, conn, ownId, joinedAt] = joinFresh(true);
    ASSERT_FALSE(conn.empty());
    const std::string id = browser->call("call", {hostName, "slow", ownId, json::object()});
    for (int i = 0; i < 150 && !starting; ++i)
        std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(starting);
    client.setListen(false);
    const auto reports =
        recorder.events.waitFor([](const json& e) { return e["kind"] == "started" || e["kind"] == "ended"; }, 2, 10s);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0]["kind"], "started");
    EXPECT_EQ(reports[1], json({{"kind", "ended"}, {"id", id}}));
}

// Sockets the process holds open: every link's peer connection keeps its own until it is
// destroyed (its threads are shared with every other connection).
size_t socketCount()
{
    size_t count = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error))
    {
        const auto target = std::filesystem::read_symlink(entry.path(), error);
        if (!error && target.string().rfind("socket:", 0) == 0)
            ++count;
    }
    return count;
}

// Calls that end by themselves are destroyed soon, with no member list and no audio sent.
TEST_F(RoomClientBrowserHost, CallsThatEndThemselvesAreDestroyedSoon)
{
    const auto [code, conn, ownId, joinedAt] = joinFresh(true);
    ASSERT_FALSE(conn.empty());
    settle();
    const size_t baseline = socketCount();
    constexpr size_t rounds = 6;
    size_t whileOpen = 0;
    for (size_t i = 0; i < rounds; ++i)
    {
        const std::string name = "short" + std::to_string(i);
        const std::string id = browser->call("call", {hostName, name, ownId, json::object()});
        ASSERT_FALSE(recorder.events.waitFor([&](const json& e) { return e["kind"] == "started" && e["id"] == id; }, 1, 15s)
                         .empty());
        whileOpen = std::max(whileOpen, socketCount());
        browser->call("closeCall", {name});
        ASSERT_FALSE(recorder.events.waitFor([&](const json& e) { return e["kind"] == "ended" && e["id"] == id; }, 1, 40s)
                         .empty());
    }
    // The probe must see a live call at all.
    EXPECT_GT(whileOpen, baseline);
    // A destroyed link's sockets are closed on the network thread, a moment later.
    size_t now = socketCount();
    for (int i = 0; i < 50 && now > baseline; ++i)
    {
        std::this_thread::sleep_for(100ms);
        now = socketCount();
    }
    EXPECT_LE(now, baseline) << "while a call was open " << whileOpen;
}

// Joining and leaving while the host keeps talking: whatever a handler of the old room was
// doing, nothing is reported once leave has returned.
TEST_F(RoomClientBrowserHost, NothingIsReportedAfterLeaveReturns)
{
    const std::string code = hostRoom();
    for (int round = 0; round < 4; ++round)
    {
        SCOPED_TRACE(round);
        const auto [joined, conn, ownId, joinedAt] = joinAndWait(optionsFor(*server, code));
        ASSERT_FALSE(conn.empty());
        for (int i = 0; i < 20; ++i)
        {
            browser->call("send", {conn, {{"type", "peer-list"}, {"peers", {{"lmveltor-p" + std::to_string(i), "P"}}}}});
            browser->call("send", {conn, {{"type", "file-meta"}, {"transferId", i}}});
        }
        client.leave();
        const size_t after = recorder.events.mark();
        EXPECT_EQ(client.status.load(), 0);
        settle();
        EXPECT_TRUE(recorder.events.all(after).empty()) << recorder.events.all(after).front().dump();
    }
}

}  // namespace
}  // namespace lumbrane
