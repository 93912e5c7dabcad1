#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <rtc/configuration.hpp>
#include <sstream>
#include <thread>

#include "net/JsonRead.h"
#include "net/RandomId.h"
#include "net/RoomCode.h"
#include "net/SignalingClient.h"
#include "net/SignalingPayloads.h"
#include "net/support/LogWatch.h"
#include "room/RoomHost.h"
#include "room/RoomProtocol.h"
#include "room/support/IceOnlyPeer.h"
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
using test::EventLog;
using test::LogWatch;
using test::PeerServerProcess;
using test::RoomMember;
using test::RoomRecorder;
using test::waitUntil;
using Status = RoomHost::Status;

bool logged(const LogWatch& watch, const std::string& tag, const std::string& text,
            std::chrono::milliseconds timeout = 15s)
{
    return waitUntil([&] { return watch.find(tag, text) != -1; }, timeout);
}

std::vector<std::string> types(const std::vector<json>& messages)
{
    std::vector<std::string> found;
    for (const auto& m : messages)
        found.push_back(readStringOr(m, "type", "(none)"));
    return found;
}

// A room host with every callback recorded.
class HostProbe
{
public:
    explicit HostProbe(const PeerServerProcess& server, std::string code = generateRoomCode())
        : serverUrl(server.url()), code(std::move(code))
    {
        recorder.attach(host);
    }

    RoomOptions options(bool listen = false) const
    {
        RoomOptions o;
        o.serverUrl = serverUrl;
        o.key = "peerjs";
        o.roomCode = code;
        o.nickname = "Host Ana";
        o.streamName = "Host Stream";
        o.listen = listen;
        return o;
    }

    void create(bool listen = false) { host.create(options(listen)); }
    bool hosting()
    {
        return !events.waitFor([](const json& e) { return e["kind"] == "status" && e["value"] == 2; }).empty();
    }
    // Creates the room and waits until the broker accepted it.
    bool start(bool listen = false)
    {
        create(listen);
        return hosting();
    }
    std::string hostId() const { return "lumbrane-" + code; }
    std::string waitingText() const { return "Hosting '" + code + "' — waiting for peers"; }
    std::string inRoomText(int n) const { return "Hosting '" + code + "' — " + std::to_string(n) + " in room"; }

    std::vector<std::string> leftMembers(size_t from = 0) const
    {
        std::vector<std::string> ids;
        for (const auto& e : events.matching(EventLog::kind("left"), from))
            ids.push_back(e["id"]);
        return ids;
    }

    std::vector<std::string> statusTexts(size_t from = 0) const
    {
        std::vector<std::string> texts;
        for (const auto& e : events.matching(EventLog::kind("status"), from))
            texts.push_back(e["text"]);
        return texts;
    }

    std::unique_ptr<RoomMember> member(const std::string& serialization = "binary", bool answerCalls = false)
    {
        return std::make_unique<RoomMember>(serverUrl, hostId(), RoomMember::Options{serialization, answerCalls});
    }

    // A member whose link opened, with the host's first call to it (null when none came).
    std::pair<std::unique_ptr<RoomMember>, json> calledMember(bool answerCalls)
    {
        auto m = member("binary", answerCalls);
        if (!m->registered() || !m->join())
            return {std::move(m), nullptr};
        const auto offers = m->events.waitFor(EventLog::kind("offer"));
        return {std::move(m), offers.empty() ? json() : offers[0]};
    }

    // Leaves; from then on any callback counts as late.
    void leave()
    {
        host.leave();
        recorder.left();
    }

    std::string serverUrl;
    std::string code;
    RoomRecorder recorder;
    EventLog& events = recorder.events;
    // Last, so it goes first: what its leave reports still finds the fields above.
    RoomHost host;
};

// A member that has joined, greeted and seen itself in the member list.
std::unique_ptr<RoomMember> joinedMember(HostProbe& probe, const std::string& nickname,
                                         const std::string& serialization = "binary", bool answerCalls = false)
{
    auto member = probe.member(serialization, answerCalls);
    if (!member->registered() || !member->join())
        return nullptr;
    const std::string id = member->id();
    member->greet(nickname, true);
    const auto listed = member->events.waitFor([&](const json& e) {
        return EventLog::kind("message", "peer-list")(e) && e["value"]["peers"].value(id, "") == nickname &&
               e["value"]["peerMeta"].contains(id);
    });
    return listed.empty() ? nullptr : std::move(member);
}

class RoomHostServer : public test::RoomServerSuite
{
};

TEST_F(RoomHostServer, StatusTextsGreetingMemberListAndLeaving)
{
    LogWatch watch;
    HostProbe probe(*server);
    EXPECT_EQ(probe.host.status.load(), 0);
    ASSERT_TRUE(probe.start());
    EXPECT_EQ(probe.statusTexts(), (std::vector<std::string>{"Contacting signaling server", probe.waitingText()}));
    EXPECT_EQ(probe.host.roomCode(), probe.code);
    EXPECT_NE(watch.find("info", "host: creating room '" + probe.code + "' (peer " + probe.hostId() +
                                     ", stream 'Host Stream')"),
              -1);

    auto a = probe.member("binary");
    ASSERT_TRUE(a->registered());
    ASSERT_TRUE(a->join());
    const auto greeting = a->events.waitFor(EventLog::kind("message"), 4);
    ASSERT_EQ(greeting.size(), 4u);
    EXPECT_EQ(types(a->messages()),
              (std::vector<std::string>{"nickname", "peer-info", "peer-list", "audio-stream-start"}));
    const auto first = a->messages();
    EXPECT_EQ(first[0], json({{"name", "Host Ana"}, {"type", "nickname"}}));
    EXPECT_EQ(first[1]["peerType"], "plugin");
    EXPECT_EQ(first[1]["listen"], false);
    EXPECT_EQ(first[1]["binary"], true);
    EXPECT_EQ(first[2]["peers"], json::object());
    EXPECT_EQ(first[2]["peerMeta"],
              json({{probe.hostId(), {{"binary", true}, {"listen", false}, {"type", "plugin"}}}}));
    EXPECT_EQ(first[2]["hostNickname"], "Host Ana");
    const std::string streamId = first[3].value("streamId", "");
    EXPECT_EQ(streamId.rfind("as_", 0), 0u);
    EXPECT_EQ(streamId.size(), 11u);
    EXPECT_EQ(first[3]["codec"], "opus");
    EXPECT_EQ(first[3]["name"], "Host Stream");
    ASSERT_TRUE(waitUntil([&] { return probe.statusTexts().back() == probe.inRoomText(1); }));
    EXPECT_NE(watch.find("info", "host: peer " + a->id() + " joined"), -1);
    EXPECT_EQ(probe.host.peerCount.load(), 1);

    // Until its "nickname" and "peer-info" arrive, a member shows as a non-listening "Peer".
    auto presence = probe.host.getPresence();
    ASSERT_EQ(presence.size(), 2u);
    EXPECT_EQ(presence[0], (PresenceEntry{"Host Ana", PresenceRole::host, false, true}));
    EXPECT_EQ(presence[1], (PresenceEntry{"Peer", PresenceRole::browser, false, false}));

    // A long nickname is stored cut to the bound.
    const std::string longName(300, 'n');
    a->greet(longName, true);
    const std::string bounded(maxNicknameBytes, 'n');
    ASSERT_FALSE(a->events
                     .waitFor([&](const json& e) {
                         return EventLog::kind("message", "peer-list")(e) && e["value"]["peerMeta"].contains(a->id());
                     })
                     .empty());
    presence = probe.host.getPresence();
    ASSERT_EQ(presence.size(), 2u);
    EXPECT_EQ(presence[1], (PresenceEntry{bounded, PresenceRole::plugin, true, false}));

    // A second member: the first sees its "nickname" relayed, then inside a new member list.
    const size_t aMark = a->events.mark();
    auto b = joinedMember(probe, "Bea", "json");
    ASSERT_TRUE(b);
    ASSERT_TRUE(waitUntil([&] { return probe.statusTexts().back() == probe.inRoomText(2); }));
    const auto seen = a->events.waitFor(
        [&](const json& e) {
            return EventLog::kind("message", "peer-list")(e) && e["value"]["peers"].value(b->id(), "") == "Bea";
        },
        1, 15s, aMark);
    ASSERT_FALSE(seen.empty());
    bool relayedBeforeList = false;
    for (const auto& m : a->messages(aMark))
    {
        if (m.value("type", "") == "nickname" && m.value("from", "") == b->id())
        {
            EXPECT_EQ(m, json({{"from", b->id()}, {"name", "Bea"}, {"type", "nickname"}}));
            relayedBeforeList = true;
        }
        if (m.value("type", "") == "peer-list" && m["peers"].contains(b->id()))
            break;
    }
    EXPECT_TRUE(relayedBeforeList);
    const auto bFirst = b->messages();
    ASSERT_GE(bFirst.size(), 3u);
    EXPECT_EQ(bFirst[2]["peers"].value(a->id(), ""), bounded);

    // The first member leaves: one leave line, the new count, a member list without it.
    const size_t bMark = b->events.mark();
    a->leaveLinks();
    ASSERT_TRUE(logged(watch, "info", "host: peer " + a->id() + " left (1 remain)"));
    EXPECT_TRUE(waitUntil([&] { return probe.statusTexts().back() == probe.inRoomText(1); }));
    ASSERT_FALSE(b->events
                     .waitFor(
                         [&](const json& e) {
                             return EventLog::kind("message", "peer-list")(e) && !e["value"]["peers"].contains(a->id());
                         },
                         1, 15s, bMark)
                     .empty());
    EXPECT_EQ(probe.host.peerCount.load(), 1);
    EXPECT_EQ(probe.host.getPresence().size(), 2u);
    EXPECT_EQ(probe.leftMembers(), std::vector<std::string>{a->id()});

    // Leaving tells the remaining member the stream stops and reports nothing.
    const size_t statusCount = probe.statusTexts().size();
    const size_t stopMark = b->events.mark();
    probe.leave();
    const auto stop = b->events.waitFor(EventLog::kind("message", "audio-stream-stop"), 1, 15s, stopMark);
    ASSERT_EQ(stop.size(), 1u);
    EXPECT_EQ(stop[0]["value"], json({{"streamId", streamId}, {"type", "audio-stream-stop"}}));
    EXPECT_EQ(probe.host.status.load(), 0);
    EXPECT_EQ(probe.host.peerCount.load(), 0);
    EXPECT_EQ(probe.host.roomCode(), probe.code);
    EXPECT_EQ(probe.statusTexts().size(), statusCount);
    EXPECT_EQ(probe.recorder.lateCallbacks(), 0);
    EXPECT_EQ(watch.texts("host: peer " + a->id() + " left").size(), 1u);
}

TEST_F(RoomHostServer, RelaysToTheOtherMembersWithTheSender)
{
    LogWatch watch;
    HostProbe probe(*server);
    ASSERT_TRUE(probe.start());
    auto a = joinedMember(probe, "Ann");
    auto b = joinedMember(probe, "Ben");
    auto j = joinedMember(probe, "Jay", "json");
    auto p = probe.member();
    ASSERT_TRUE(a && b && j && p->registered() && p->join());
    // A plug-in that does not take binary values.
    p->send({{"name", "Pia"}, {"type", "nickname"}});
    p->send({{"binary", false}, {"listen", true}, {"peerType", "plugin"}, {"type", "peer-info"}});
    for (RoomMember* m : {a.get(), b.get(), j.get(), p.get()})
        ASSERT_FALSE(m->events
                         .waitFor([&](const json& e) {
                             return EventLog::kind("message", "peer-list")(e) &&
                                    e["value"]["peerMeta"].contains(p->id());
                         })
                         .empty());

    const size_t aMark = a->events.mark(), bMark = b->events.mark(), jMark = j->events.mark(), pMark = p->events.mark(),
                 hostMark = probe.events.mark();
    struct Case
    {
        json sent;
        bool relayed;
    };
    const Case cases[] = {
        {{{"x", 1}}, true},
        {{{"from", "forged"}, {"type", "custom"}}, true},
        {{{"streamId", "as_x"}, {"type", "audio-stream-start"}}, true},
        {{{"chunkSize", 65536}, {"name", "a.wav"}, {"transferId", 7}, {"type", "file-meta"}}, true},
        {{{"peers", json::object()}, {"type", "peer-list"}}, false},
        {{{"sentAt", 1500.25}, {"type", "sync-heartbeat"}}, false},
        {{{"sentAt", {{"t", 1}}}, {"type", "sync-heartbeat"}}, false},
        {{{"type", "sync-heartbeat"}}, false},
        {{{"sentAt", 1}, {"type", "heartbeat-ack"}}, false},
    };
    for (const auto& c : cases)
        a->send(c.sent);
    a->sendBinary(std::vector<std::uint8_t>(5000, 7));
    a->send({{"type", "sentinel"}});

    std::vector<json> expected;
    for (const auto& c : cases)
        if (c.relayed)
            expected.push_back(withSender(c.sent, a->id()));
    expected.push_back({{"from", a->id()}, {"type", "sentinel"}});
    for (RoomMember* m : {b.get(), j.get(), p.get()})
    {
        const size_t from = m == b.get() ? bMark : m == j.get() ? jMark : pMark;
        ASSERT_FALSE(m->events.waitFor(EventLog::kind("message", "sentinel"), 1, 15s, from).empty());
        auto got = m->messages(from);
        if (m == j.get())
        {
            // A JSON member gets the binary value as the JSON library writes one.
            ASSERT_EQ(got.size(), expected.size() + 1);
            const json bytes = got[expected.size() - 1];
            EXPECT_EQ(bytes["subtype"], nullptr);
            EXPECT_EQ(bytes["bytes"], json(std::vector<int>(5000, 7)));
            got.erase(got.begin() + static_cast<long>(expected.size()) - 1);
        }
        EXPECT_EQ(got, expected);
    }
    ASSERT_EQ(b->events.matching(EventLog::kind("binary"), bMark).size(), 1u);
    EXPECT_EQ(b->events.matching(EventLog::kind("binary"), bMark)[0]["size"], 5000);
    EXPECT_TRUE(p->events.matching(EventLog::kind("binary"), pMark).empty());

    // The sender gets its heartbeats answered and nothing of its own back.
    const auto acks = a->events.waitFor(EventLog::kind("message", "heartbeat-ack"), 2, 15s, aMark);
    ASSERT_EQ(acks.size(), 2u);
    EXPECT_EQ(acks[0]["value"]["sentAt"], 1500.25);
    EXPECT_EQ(acks[1]["value"]["sentAt"], json({{"t", 1}}));
    EXPECT_EQ(types(a->messages(aMark)), (std::vector<std::string>{"heartbeat-ack", "heartbeat-ack"}));
    EXPECT_TRUE(a->events.matching(EventLog::kind("binary"), aMark).empty());

    // The host keeps its own copy of file messages and chunks.
    const auto files = probe.events.waitFor(EventLog::kind("file-message"), 1, 5s, hostMark);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0]["value"]["name"], "a.wav");
    EXPECT_EQ(files[0]["value"]["from"], a->id());
    EXPECT_EQ(files[0]["from"], a->id());
    const auto chunks = probe.events.waitFor(EventLog::kind("chunk"), 1, 5s, hostMark);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0]["bytes"].size(), 5000u);
    EXPECT_EQ(chunks[0]["from"], a->id());

    // A file chunk of 64 KiB outgrows the JSON member's channel as JSON text: the binary
    // member still gets it, and the JSON member's loss is named in a warning.
    const size_t bigMark = b->events.mark();
    a->sendBinary(std::vector<std::uint8_t>(65544, 0xFF));
    ASSERT_EQ(b->events.waitFor(EventLog::kind("binary"), 1, 15s, bigMark).size(), 1u);
    EXPECT_EQ(b->events.matching(EventLog::kind("binary"), bigMark)[0]["size"], 65544);
    EXPECT_TRUE(logged(watch, "WARN",
                       "host: could not relay a binary value of 65544 bytes from " + a->id() + " to peer " + j->id()));
    EXPECT_TRUE(
        watch.texts("host: could not relay a binary value of 65544 bytes from " + a->id() + " to peer " + b->id())
            .empty());
}

// "EXPIRE" for a member means only that its signalling was away when something was sent to
// it: a member whose link is open stays, with its call.
TEST_F(RoomHostServer, AnExpiredSignalDoesNotTakeAnOpenMemberAway)
{
    LogWatch watch;
    HostProbe probe(*server);
    ASSERT_TRUE(probe.start());
    auto [member, call] = probe.calledMember(false);
    ASSERT_FALSE(call.is_null());
    const size_t mark = probe.events.mark();
    member->signal("EXPIRE", json::object());
    EXPECT_TRUE(logged(watch, "info", "host: a signal to " + member->id() + " expired; its link is open, so it stays"));
    EXPECT_EQ(probe.host.peerCount.load(), 1);
    EXPECT_EQ(probe.host.listenerCount.load(), 1);
    EXPECT_TRUE(probe.leftMembers(mark).empty());

    member->signal("LEAVE", json::object());
    EXPECT_TRUE(logged(watch, "info", "host: peer " + member->id() + " left (0 remain)"));
    EXPECT_EQ(probe.host.listenerCount.load(), 0);
    probe.leave();
}

TEST_F(RoomHostServer, AMemberThatLeftIsNotBroughtBackByItsLink)
{
    LogWatch watch;
    HostProbe probe(*server);
    ASSERT_TRUE(probe.start());
    auto ghost = joinedMember(probe, "Gus");
    auto b = joinedMember(probe, "Bo");
    ASSERT_TRUE(ghost && b);

    // The broker says it left; the host closes its data link soon after. Whatever the link
    // still delivers until then speaks for nobody.
    ghost->signal("LEAVE", json::object());
    ASSERT_TRUE(logged(watch, "info", "host: peer " + ghost->id() + " left (1 remain)"));
    const size_t bMark = b->events.mark(), hostMark = probe.events.mark();

    ghost->send({{"name", "Gus again"}, {"type", "nickname"}});
    ghost->send({{"binary", true}, {"listen", true}, {"peerType", "plugin"}, {"type", "peer-info"}});
    ghost->send({{"type", "custom"}});
    ghost->sendBinary(std::vector<std::uint8_t>(100, 1));
    std::this_thread::sleep_for(500ms);

    // The next member list, the presence list and the relays know nothing of it.
    probe.host.setListen(true);
    const auto lists = b->events.waitFor(EventLog::kind("message", "peer-list"), 1, 15s, bMark);
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_FALSE(lists[0]["value"]["peers"].contains(ghost->id()));
    EXPECT_FALSE(lists[0]["value"]["peerMeta"].contains(ghost->id()));
    EXPECT_EQ(types(b->messages(bMark)), (std::vector<std::string>{"peer-list"}));
    EXPECT_TRUE(b->events.matching(EventLog::kind("binary"), bMark).empty());
    EXPECT_EQ(probe.host.getPresence().size(), 2u);
    EXPECT_TRUE(probe.events.matching(EventLog::kind("chunk"), hostMark).empty());

    // Reports for a member already gone, or for one never in, change nothing more.
    auto outsider = probe.member();
    ASSERT_TRUE(outsider->registered());
    ghost->signal("LEAVE", json::object());
    ghost->leaveLinks();
    outsider->signal("EXPIRE", json::object());
    outsider->signal("LEAVE", json::object());
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(watch.texts("host: peer " + ghost->id() + " left").size(), 1u);
    EXPECT_EQ(probe.host.peerCount.load(), 1);
    EXPECT_EQ(probe.leftMembers(), std::vector<std::string>{ghost->id()});
}

TEST_F(RoomHostServer, ReplacementDataOffers)
{
    LogWatch watch;
    HostProbe probe(*server);
    ASSERT_TRUE(probe.start());
    auto a = joinedMember(probe, "Ava");
    ASSERT_TRUE(a);

    // A replacement whose SDP is refused leaves the member its working link.
    a->signal("OFFER", {{"connectionId", "dc_refused0000000"},
                        {"serialization", "binary"},
                        {"sdp", {{"sdp", "not an sdp"}, {"type", "offer"}}},
                        {"type", "data"}});
    ASSERT_TRUE(waitUntil([&] { return !watch.texts("data[dc_refused0000000]: bad OFFER sdp").empty(); }));
    const size_t aMark = a->events.mark();
    probe.host.setListen(true);
    ASSERT_FALSE(a->events.waitFor(EventLog::kind("message", "peer-list"), 1, 15s, aMark).empty());
    EXPECT_EQ(probe.host.peerCount.load(), 1);
    EXPECT_EQ(probe.host.getPresence().size(), 2u);
    EXPECT_TRUE(probe.leftMembers().empty());

    // A real second link replaces the first; the first one closing later is no leave, though
    // what came over it ends with it.
    ASSERT_TRUE(a->join());
    ASSERT_TRUE(waitUntil([&] { return watch.texts("host: peer " + a->id() + " joined").size() == 2; }));
    a->dropOldestLink();
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(watch.texts("host: peer " + a->id() + " left").empty());
    EXPECT_EQ(probe.host.peerCount.load(), 1);
    EXPECT_EQ(probe.leftMembers(), std::vector<std::string>{a->id()});
    const auto presence = probe.host.getPresence();
    ASSERT_EQ(presence.size(), 2u);
    EXPECT_EQ(presence[1].name, "Ava");

    // A data offer without src-able parts is ignored without a word.
    const size_t peersMark = probe.events.mark();
    a->signal("OFFER", {{"serialization", "binary"}, {"sdp", {{"sdp", "v=0"}}}, {"type", "data"}});
    a->signal("OFFER", {{"connectionId", "dc_nosdp"}, {"type", "data"}});
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(probe.events.matching(EventLog::kind("peers"), peersMark).empty());
}

std::string fixture(const std::string& name)
{
    std::ifstream in(std::string(LUMBRANE_FIXTURES_DIR) + "/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST_F(RoomHostServer, LinksThatNeverOpenAreBoundedAndDropped)
{
    LogWatch watch;
    HostProbe probe(*server);
    ASSERT_TRUE(probe.start());
    const std::string sdp = fixture("sdp/data-offer.sdp");
    ASSERT_FALSE(sdp.empty());

    // Offers that never connect: only a few may wait at a time.
    // Two of them do ICE for real, so their checks reach the host, and never answer DTLS. They
    // go before the registrations they signal through; the list outlives those.
    std::mutex routeMutex;
    std::vector<std::unique_ptr<test::IceOnlyPeer>> icePeers;
    std::vector<std::unique_ptr<SignalingClient>> peers;
    struct EndIcePeersFirst
    {
        std::mutex& mutex;
        std::vector<std::unique_ptr<test::IceOnlyPeer>>& list;
        ~EndIcePeersFirst()
        {
            std::vector<std::unique_ptr<test::IceOnlyPeer>> gone;
            std::lock_guard lock(mutex);
            gone.swap(list);
        }
    } endIcePeersFirst{routeMutex, icePeers};
    std::vector<std::string> connections;
    const auto offerFrom = [&](size_t i) {
        connections[i] = "dc_" + randomId(16);
        peers[i]->send("OFFER", probe.hostId(),
                       {{"connectionId", connections[i]},
                        {"serialization", "binary"},
                        {"sdp", {{"sdp", sdp}, {"type", "offer"}}},
                        {"type", "data"}});
    };
    for (size_t i = 0; i <= RoomHost::maxPendingLinks; ++i)
    {
        auto client = std::make_unique<SignalingClient>();
        client->onMessage = [&](const json& m) {
            std::lock_guard lock(routeMutex);
            for (const auto& peer : icePeers)
                peer->handle(m);
        };
        SignalingClient::Options options;
        options.url = server->url();
        options.key = "peerjs";
        options.id = "lmveltor-" + randomId(12);
        client->connect(options);
        peers.push_back(std::move(client));
        connections.emplace_back();
    }
    ASSERT_TRUE(waitUntil([&] {
        for (const auto& c : peers)
            if (!c->isRegistered())
                return false;
        return true;
    }));
    const auto started = std::chrono::steady_clock::now();
    for (size_t i = 0; i < RoomHost::maxPendingLinks; ++i)
    {
        if (i < 2)
        {
            std::lock_guard lock(routeMutex);
            icePeers.push_back(std::make_unique<test::IceOnlyPeer>(*peers[i], probe.hostId(), sdp));
            connections[i] = icePeers.back()->connectionId();
        }
        else
            offerFrom(i);
        ASSERT_TRUE(waitUntil([&] { return probe.host.peerCount.load() == static_cast<int>(i + 1); }));
    }
    // The two doing ICE connect it; the next sends a candidate that points nowhere, which
    // anybody can, and which proves nothing.
    ASSERT_TRUE(waitUntil([&] { return icePeers[0]->iceConnected() && icePeers[1]->iceConnected(); }));
    peers[2]->send("CANDIDATE", probe.hostId(),
                   {{"candidate", {{"candidate", "candidate:1 1 UDP 2015363327 192.0.2.1 9 typ host"}, {"sdpMid", "0"}}},
                    {"connectionId", connections[2]},
                    {"type", "data"}});
    std::this_thread::sleep_for(200ms);

    // A newer offer takes the place of the oldest that stayed silent.
    const size_t fullMark = probe.events.mark();
    offerFrom(RoomHost::maxPendingLinks);
    EXPECT_TRUE(logged(watch, "WARN",
                       "host: peer " + peers[2]->peerId + " has sent no connectivity check yet; dropped for a newer offer"));
    EXPECT_FALSE(probe.events.waitFor(EventLog::kind("left"), 1, 15s, fullMark).empty());
    EXPECT_EQ(probe.leftMembers(fullMark), std::vector<std::string>{peers[2]->peerId});
    EXPECT_TRUE(waitUntil([&] { return watch.find("info", "data[" + connections.back() + "]: sending ANSWER") >= 0; }));
    EXPECT_EQ(probe.host.peerCount.load(), static_cast<int>(RoomHost::maxPendingLinks));

    // A waiting one may still replace its link; the replaced one counts as gone.
    const size_t mark = probe.events.mark();
    offerFrom(3);
    // Its leave is reported once the host let go of its mutex, after the count.
    EXPECT_FALSE(probe.events.waitFor(EventLog::kind("left"), 1, 15s, mark).empty());
    EXPECT_FALSE(probe.events.matching(EventLog::kind("peers"), mark).empty());
    EXPECT_EQ(probe.host.peerCount.load(), static_cast<int>(RoomHost::maxPendingLinks));
    EXPECT_EQ(probe.leftMembers(mark), std::vector<std::string>{peers[3]->peerId});

    // With every place taken, the oldest silent one goes soon, found by the next offer or the
    // sender thread's next frame: first the one that offered again, which bought it no time.
    // Then a place is free, and the rest keep theirs for the whole time to open, counted from
    // their first offer.
    const auto pump = [&](int remaining) {
        return [&, remaining] {
            probe.host.sendAudio(nullptr, 0, 0);
            return probe.host.peerCount.load() <= remaining;
        };
    };
    ASSERT_TRUE(waitUntil(pump(RoomHost::maxPendingLinks - 1), RoomHost::silentLinkTimeout + 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - started, RoomHost::pendingLinkTimeout);
    EXPECT_GE(watch.find("WARN", "host: peer " + peers[3]->peerId + " sent no connectivity check within 3 s; dropped"), 0);
    ASSERT_TRUE(waitUntil(pump(0), RoomHost::pendingLinkTimeout + 10s));
    EXPECT_GE(std::chrono::steady_clock::now() - started, RoomHost::pendingLinkTimeout);
    EXPECT_GE(watch.find("WARN", "host: peer " + peers[1]->peerId + " did not connect within 10 s; dropped"), 0);
    // The newest offer, silent as it was, was not taken for its silence once a place was free.
    EXPECT_EQ(watch.find("WARN", "host: peer " + peers.back()->peerId + " sent no connectivity check within 3 s; dropped"),
              -1);
    // Nobody who never got in changed what the room says of itself.
    EXPECT_EQ(probe.statusTexts(), std::vector<std::string>({"Contacting signaling server", probe.waitingText()}));

    // A real member gets in after them.
    auto real = joinedMember(probe, "Rea");
    EXPECT_TRUE(real);
    EXPECT_EQ(probe.host.peerCount.load(), 1);

    probe.leave();
    for (auto& c : peers)
        c->disconnect();
}

TEST_F(RoomHostServer, ATakenCodeSaysSo)
{
    HostProbe first(*server);
    ASSERT_TRUE(first.start());
    LogWatch watch;
    HostProbe second(*server, first.code);
    second.create();
    ASSERT_TRUE(waitUntil([&] { return second.host.status.load() == 3; }));
    // The server closes the socket after refusing the id; the text stays.
    ASSERT_TRUE(logged(watch, "WARN", "signaling: websocket closed"));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(second.statusTexts(), (std::vector<std::string>{"Contacting signaling server",
                                                              "That code is taken — click Create Room again"}));
    EXPECT_EQ(second.host.status.load(), 3);
    EXPECT_NE(watch.find("ERR ", "host: That code is taken — click Create Room again"), -1);
    // The first host still has its room.
    EXPECT_EQ(first.host.status.load(), 2);
}

// Members join, greet, call, answer and leave while the sender thread hands audio to the
// room; then the room is left in the middle of it. Repeated, so that the races get a chance.
TEST_F(RoomHostServer, LeavingDuringActivity)
{
    for (int round = 0; round < 3; ++round)
    {
        SCOPED_TRACE(round);
        HostProbe probe(*server);
        ASSERT_TRUE(probe.start(true));
        std::atomic<bool> sending{true};
        std::thread sender([&] {
            test::ToneSource tone;
            std::uint32_t timestamp = 0;
            for (int frame = 0; frame < 3000 && sending; ++frame)
            {
                const auto packet = tone.next();
                probe.host.sendAudio(packet.data(), packet.size(), timestamp);
                timestamp += test::ToneSource::frameSamples;
                std::this_thread::sleep_for(5ms);
            }
        });
        std::vector<std::unique_ptr<RoomMember>> members;
        for (int i = 0; i < 3; ++i)
        {
            members.push_back(probe.member(i == 1 ? "json" : "binary", true));
            ASSERT_TRUE(members.back()->registered());
        }
        std::vector<std::thread> actors;
        for (int i = 0; i < 3; ++i)
            actors.emplace_back([&, i] {
                RoomMember& m = *members[i];
                if (!m.join())
                    return;
                m.greet("m" + std::to_string(i), i != 2);
                m.callHost({{"name", "member " + std::to_string(i)}});
                std::this_thread::sleep_for(std::chrono::milliseconds(100 * (i + round)));
                if (i == 0)
                    m.leaveLinks();
                if (i == 2)
                    m.signal("LEAVE", json::object());
            });
        std::this_thread::sleep_for(std::chrono::milliseconds(300 + 200 * round));
        probe.leave();
        EXPECT_EQ(probe.host.status.load(), 0);
        EXPECT_EQ(probe.host.listenerCount.load(), 0);
        for (auto& t : actors)
            t.join();
        std::this_thread::sleep_for(200ms);
        sending = false;
        sender.join();
        EXPECT_EQ(probe.recorder.lateCallbacks(), 0);
        EXPECT_EQ(probe.host.status.load(), 0);
        EXPECT_TRUE(probe.host.getPresence().size() == 1);

        // Every stream reported started was also reported ended, and never the other way round.
        std::map<std::string, std::string> last;
        for (const auto& e : probe.events.all())
        {
            if (e["kind"] == "started")
            {
                EXPECT_FALSE(last.count(e["id"])) << "started twice or after ended";
                last[e["id"]] = "started";
            }
            if (e["kind"] == "ended")
                last[e["id"]] = "ended";
        }
        members.clear();
    }
}

TEST(RoomHostLateOpen, AnOpenAfterLeaveDoesNothing)
{
    setRtcConfigurationAdjuster([](rtc::Configuration& c) { c.enableLoopbackOnly = true; });
    test::PeerServerOptions slow;
    slow.openDelay = 150ms;
    PeerServerProcess server(slow);
    for (int round = 0; round < 6; ++round)
    {
        HostProbe probe(server);
        probe.create();
        std::this_thread::sleep_for(std::chrono::milliseconds(40 * round));
        probe.leave();
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(probe.host.status.load(), 0) << round;
        EXPECT_EQ(probe.recorder.lateCallbacks(), 0) << round;
    }
    setRtcConfigurationAdjuster(nullptr);
}

TEST_F(RoomHostServer, CallsGoToListeningMembersOnly)
{
    HostProbe probe(*server);
    ASSERT_TRUE(probe.start());

    // A member that sends no "peer-info" is called as soon as its link opens.
    auto [quiet, offer] = probe.calledMember(true);
    ASSERT_FALSE(offer.is_null());
    EXPECT_EQ(offer["src"], probe.hostId());
    // The offer may overtake the greeting's last message on its way here.
    const auto greeting = quiet->events.waitFor(EventLog::kind("message"), 4);
    ASSERT_EQ(greeting.size(), 4u);
    const auto stream = quiet->messages()[3];
    ASSERT_EQ(stream.value("type", ""), "audio-stream-start");
    EXPECT_EQ(offer["metadata"], json({{"channels", 2},
                                       {"frameMs", 20},
                                       {"mode", "compatible"},
                                       {"name", "Host Stream"},
                                       {"sampleRate", 48000},
                                       {"streamId", stream["streamId"]}}));
    ASSERT_TRUE(waitUntil([&] { return probe.host.listenerCount.load() == 1; }));

    // A plug-in that says it does not listen loses its call at that word and gets a new one
    // when it listens again.
    auto [deaf, deafOffer] = probe.calledMember(false);
    ASSERT_FALSE(deafOffer.is_null());
    ASSERT_TRUE(waitUntil([&] { return probe.host.listenerCount.load() == 2; }));
    deaf->greet("Deaf", false);
    ASSERT_TRUE(waitUntil([&] { return probe.host.listenerCount.load() == 1; }));
    deaf->greet("Deaf", true);
    ASSERT_EQ(deaf->events.waitFor(EventLog::kind("offer"), 2).size(), 2u);
    ASSERT_TRUE(waitUntil([&] { return probe.host.listenerCount.load() == 2; }));

    // The packets of the sender thread reach the member that answered.
    test::ToneSource tone;
    std::uint32_t timestamp = 0;
    for (int frame = 0; frame < 150 && quiet->decodedFrames() < 20; ++frame)
    {
        const auto packet = tone.next();
        probe.host.sendAudio(packet.data(), packet.size(), timestamp);
        timestamp += test::ToneSource::frameSamples;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_GE(quiet->decodedFrames(), 20);
    // An empty packet sends nothing.
    probe.host.sendAudio(nullptr, 0, timestamp);

    // A member leaving takes its call with it.
    deaf->leaveLinks();
    ASSERT_TRUE(waitUntil([&] { return probe.host.listenerCount.load() == 1; }));
}

TEST_F(RoomHostServer, AClosedReportOfAnOldCallSparesItsReplacement)
{
    LogWatch watch;
    HostProbe probe(*server);
    ASSERT_TRUE(probe.start());
    auto [member, firstOffer] = probe.calledMember(true);
    ASSERT_FALSE(firstOffer.is_null());
    const std::string oldCall = firstOffer["connectionId"];
    ASSERT_TRUE(member->waitCallOpen(oldCall));

    member->greet("Mo", false);
    ASSERT_TRUE(waitUntil([&] { return probe.host.listenerCount.load() == 0; }));
    member->greet("Mo", true);
    ASSERT_EQ(member->events.waitFor(EventLog::kind("offer"), 2).size(), 2u);
    ASSERT_TRUE(waitUntil([&] { return probe.host.listenerCount.load() == 1; }));

    // The member hangs up on the retired call; whatever that brings, the new call stays the
    // member's one call and is not placed a third time.
    member->dropCall(oldCall);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(probe.host.listenerCount.load(), 1);
    EXPECT_EQ(member->events.matching(EventLog::kind("offer")).size(), 2u);
}

TEST_F(RoomHostServer, AnswersCallsOfMembersOnlyAndReportsTheirStreams)
{
    LogWatch watch;
    HostProbe probe(*server);
    ASSERT_TRUE(probe.start(true));

    // Knowing the code is not enough to be mixed in.
    auto outsider = probe.member();
    ASSERT_TRUE(outsider->registered());
    outsider->callHost({{"name", "Outsider"}});
    EXPECT_TRUE(
        logged(watch, "WARN", "host: ignoring an audio call from " + outsider->id() + ", who is not in the room"));

    auto member = joinedMember(probe, "Mia");
    ASSERT_TRUE(member);
    member->callHost({{"frameMs", 10}, {"mode", "low-latency"}, {"name", "Guitar"}});
    const auto started = probe.events.waitFor(EventLog::kind("started"));
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0]["info"], json({{"frameMs", 10}, {"mode", "low-latency"}, {"name", "Guitar"}}));
    EXPECT_TRUE(waitUntil([&] { return probe.recorder.totalFrames() >= 48000 / 5; }));
    outsider->stopCallingHost();
    EXPECT_EQ(probe.events.matching(EventLog::kind("started")).size(), 1u);

    // Switching listening off ends the stream; switching it on again lets a new call in.
    probe.host.setListen(false);
    const auto ended = probe.events.waitFor(EventLog::kind("ended"));
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0]["id"], started[0]["id"]);
    probe.host.setListen(true);
    member->callHost({{"name", "Again"}});
    ASSERT_EQ(probe.events.waitFor(EventLog::kind("started"), 2).size(), 2u);

    // The end of a stream whose start is still being reported comes after that start.
    std::atomic<bool> inStart{false};
    std::atomic<bool> release{false};
    probe.recorder.beforeStarted = [&](const std::string&) {
        inStart = true;
        waitUntil([&] { return release.load(); }, 10s);
    };
    auto late = joinedMember(probe, "Lou");
    ASSERT_TRUE(late);
    late->callHost({{"name", "Late"}});
    ASSERT_TRUE(waitUntil([&] { return inStart.load(); }));
    late->signal("LEAVE", json::object());
    ASSERT_TRUE(logged(watch, "info", "host: peer " + late->id() + " left (1 remain)"));
    release = true;
    const auto all = probe.events.waitFor(EventLog::kind("started"), 3);
    ASSERT_EQ(all.size(), 3u);
    const std::string lateId = all[2]["id"];
    ASSERT_FALSE(
        probe.events.waitFor([&](const json& e) { return e["kind"] == "ended" && e["id"] == lateId; }).empty());
    std::vector<std::string> order;
    for (const auto& e : probe.events.all())
        if ((e["kind"] == "started" || e["kind"] == "ended") && e["id"] == lateId)
            order.push_back(e["kind"]);
    EXPECT_EQ(order, (std::vector<std::string>{"started", "ended"}));
    probe.recorder.beforeStarted = nullptr;
}

class RoomHostBrowser : public RoomHostServer
{
protected:
    void SetUp() override { browser = std::make_unique<BrowserPeer>(); }
    void TearDown() override { browser.reset(); }

    std::vector<json> browserEvents(const std::function<bool(const json&)>& match, size_t count, size_t from)
    {
        return browser->collectEvents(match, count, 15s, from);
    }

    std::unique_ptr<BrowserPeer> browser;
};

TEST_F(RoomHostBrowser, BrowserMembersTalkCallAndAreCalled)
{
    LogWatch watch;
    HostProbe probe(*server);
    ASSERT_TRUE(probe.start(true));

    const std::string browserId = "browser-" + randomId(10);
    browser->call("createPeer", {"b", browserId, {{"port", server->port()}}});
    const size_t from = browser->mark();
    browser->call("connect", {"b", "room", probe.hostId(), {{"serialization", "json"}, {"reliable", true}}});
    const auto greeting = browserEvents(
        [](const json& e) { return e.value("conn", "") == "room" && e.value("type", "") == "data"; }, 4, from);
    ASSERT_EQ(greeting.size(), 4u);
    std::vector<json> values;
    for (const auto& e : greeting)
        values.push_back(e["value"]);
    EXPECT_EQ(types(values), (std::vector<std::string>{"nickname", "peer-info", "peer-list", "audio-stream-start"}));

    // The host calls the browser member (it sent no "peer-info", so it counts as listening).
    const auto called = browser->waitEvent([](const json& e) { return e.value("type", "") == "call"; }, 15s, from);
    ASSERT_TRUE(called);
    EXPECT_EQ((*called)["remote"], probe.hostId());
    EXPECT_EQ((*called)["metadata"]["name"], "Host Stream");
    const std::string callName = (*called)["call"];
    test::ToneSource tone;
    std::uint32_t timestamp = 0;
    bool received = false;
    for (int frame = 0; frame < 250 && !received; ++frame)
    {
        const auto packet = tone.next();
        probe.host.sendAudio(packet.data(), packet.size(), timestamp);
        timestamp += test::ToneSource::frameSamples;
        std::this_thread::sleep_for(20ms);
        if (frame % 25 == 24)
            for (const auto& row : browser->call("rtpStats", {callName}))
                received = received || (row["type"] == "inbound-rtp" && row.value("packets", 0) > 10);
    }
    EXPECT_TRUE(received);

    browser->call("send", {"room", {{"name", "Browsy"}, {"type", "nickname"}}});
    ASSERT_TRUE(waitUntil([&] {
        const auto p = probe.host.getPresence();
        return p.size() == 2 && p[1] == PresenceEntry{"Browsy", PresenceRole::browser, false, false};
    }));

    // The member's call is answered and decoded; an outsider's is not.
    browser->call("createPeer", {"x", "browser-" + randomId(10), {{"port", server->port()}}});
    browser->call("call", {"x", "outsider", probe.hostId(), {{"metadata", {{"name", "Outsider"}}}}});
    browser->call("call", {"b", "mine", probe.hostId(), {{"metadata", {{"name", "Browser tone"}}}}});
    const auto started = probe.events.waitFor(EventLog::kind("started"));
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0]["info"]["name"], "Browser tone");
    EXPECT_TRUE(waitUntil([&] { return probe.recorder.totalFrames() >= 48000 / 2; }));
    EXPECT_EQ(watch.texts("host: ignoring an audio call from ").size(), 1u);

    browser->call("closeCall", {"mine"});
    const auto ended = probe.events.waitFor(EventLog::kind("ended"), 1, 20s);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0]["id"], started[0]["id"]);
    probe.leave();
    EXPECT_EQ(probe.recorder.lateCallbacks(), 0);
}

}  // namespace
}  // namespace lumbrane
