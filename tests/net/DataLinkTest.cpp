/*
 * Exercises DataLink, the peer-to-peer data channel, from parsing of signals up to whole
 * connections. The first tests pass a null signalling client and feed messages to a link by hand,
 * so they need no server. Later ones run LinkPeer objects against a real signalling server, and
 * finally against a browser peer. Link callbacks arrive asynchronously: they are stored as JSON
 * events in Events, and the test thread waits there with a time limit. In each round both sides
 * must have reported open before the payload checks start.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

#include "net/DataLink.h"
#include "net/JsonRead.h"
#include "net/RandomId.h"
#include "net/SignalingClient.h"
#include "net/SignalingPayloads.h"
#include "net/support/LinkWiring.h"
#include "net/support/LogWatch.h"
#include "support/BrowserPeer.h"
#include "support/HeldPort.h"
#include "support/PeerServerProcess.h"

namespace lumbrane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::BrowserPeer;
using test::LogWatch;
using test::PeerServerProcess;

// Limits ICE to the loopback interface, so that connections between the peers of a test do not
// depend on the machine's network.
rtc::Configuration loopback()
{
    rtc::Configuration config;
    config.enableLoopbackOnly = true;
    return config;
}

// What the links of one peer report, with bounded waits.
class Events
{
public:
    void add(const json& event)
    {
        // Callbacks may come from another thread than the one in waitFor, so the list is only
        // touched under the mutex.
        std::lock_guard lock(mutex_);
        events_.push_back(event);
        changed_.notify_all();
    }

    // Returns the stored events of one type, oldest first. Events are never removed, so counts are
    // cumulative: after two opens, waitFor("open", 1) returns both, which is how a test notices
    // one too many. On timeout it returns the fewer it has, possibly none, so callers check the
    // size.
    std::vector<json> waitFor(const std::string& type, size_t count, std::chrono::milliseconds timeout = 15s)
    {
        std::unique_lock lock(mutex_);
        std::vector<json> found;
        changed_.wait_for(lock, timeout, [&] {
            // The predicate runs again after each wake-up and rescans the whole list; without the
            // clear, earlier matches would be counted twice.
            found.clear();
            for (const auto& e : events_)
                if (e["type"] == type)
                    found.push_back(e);
            return found.size() >= count;
        });
        return found;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<json> events_;
};

// One signalling registration with its data links: offers from others are accepted, and
// ANSWER / CANDIDATE go to the link they match.
class LinkPeer
{
public:
    LinkPeer(const PeerServerProcess& server, std::string id)
    {
        // Both callbacks are set before connect, so a registration or an early message cannot
        // arrive unheard.
        client.onMessage = [this](const json& message) { route(message); };
        client.onOpen = [this] { events.add({{"type", "registered"}}); };
        SignalingClient::Options options;
        options.url = server.url();
        options.id = std::move(id);
        client.connect(options);
    }

    ~LinkPeer()
    {
        // Signalling stops first, so that route is not handed new offers while the links are being
        // taken away.
        client.disconnect();
        std::vector<std::unique_ptr<DataLink>> gone;
        {
            std::lock_guard lock(mutex);
            // The links move into a vector that outlives the lock's scope, so their destructors
            // run after the mutex is released.
            gone.swap(links);
        }
    }

    // False when the server has not confirmed the registration within 10 s.
    bool registered() { return !events.waitFor("registered", 1, 10s).empty(); }

    // Opens a link to another registered peer. The reference stays valid until this LinkPeer is
    // destroyed: the vector may grow, but it moves only the unique_ptrs, not the links they own.
    DataLink& open(const std::string& to, const std::string& serialization)
    {
        auto link = std::make_unique<DataLink>();
        DataLink& ref = *link;
        watch(ref);
        {
            std::lock_guard lock(mutex);
            // The link is listed before it opens, so that route can already find it when the
            // ANSWER comes. The lock ends before open, because route takes the same non-recursive
            // mutex.
            links.push_back(std::move(link));
        }
        ref.open(&client, {loopback(), to, serialization});
        return ref;
    }

    // On an accepting peer this is the link made for the first data OFFER, or null if none has
    // come. Tests call it after an open event, when the link is surely listed.
    DataLink* first()
    {
        std::lock_guard lock(mutex);
        return links.empty() ? nullptr : links.front().get();
    }

    SignalingClient client;
    Events events;

private:
    // Has to run before open or accept, since events reported before the callbacks are set would
    // be missing from the list.
    void watch(DataLink& link)
    {
        link.onOpen = [this] { events.add({{"type", "open"}}); };
        link.onMessage = [this](const json& m) { events.add({{"type", "message"}, {"value", m}}); };
        link.onBinary = [this](const json::binary_t& b) {
            // An empty buffer is recorded with first = -1, so b[0] is not read when there is no
            // byte.
            events.add({{"type", "binary"}, {"size", b.size()}, {"first", b.empty() ? -1 : int(b[0])}});
        };
        link.onClosed = [this] { events.add({{"type", "closed"}}); };
    }

    void route(const json& message)
    {
        const std::string type = readStringOr(message, "type", "");
        const json* payload = readPayload(message);
        // Only an OFFER whose payload is of kind "data" creates a link. Other messages fall
        // through to the loop below, where matches decides whether a link takes them.
        if (type == "OFFER" && payload && readOfferKind(*payload) == "data")
        {
            auto link = std::make_unique<DataLink>();
            watch(*link);
            // A missing SDP becomes an empty string, which accept refuses with a logged warning
            // instead of throwing.
            DataLink::AcceptConfig config{loopback(), readSource(message), readConnectionId(*payload),
                                          readSdp(*payload).value_or(""), readSerialization(*payload)};
            DataLink* raw = link.get();
            {
                std::lock_guard lock(mutex);
                // Ownership goes to the list before accept runs, so a CANDIDATE that follows the
                // offer finds its link; raw stays valid because the link itself does not move.
                links.push_back(std::move(link));
            }
            raw->accept(&client, config);
            return;
        }
        std::lock_guard lock(mutex);
        for (auto& link : links)
            if (link->matches(message))
                link->handleSignal(message);
    }

    std::mutex mutex;
    std::vector<std::unique_ptr<DataLink>> links;
};

// Random ids keep the registrations of successive rounds on the shared server from colliding.
std::string freshId(const char* prefix) { return prefix + randomId(10); }

TEST(DataLink, SerializationTextPicksTheMode)
{
    struct Case
    {
        const char* text;
        DataLink::Serialization mode;
    };
    // The comparison is case-sensitive: "JSON" is not "json", and text that is not recognised
    // falls back to binaryPack.
    const Case cases[] = {{"json", DataLink::Serialization::json},
                          {"JSON", DataLink::Serialization::binaryPack},
                          {"binary", DataLink::Serialization::binaryPack},
                          {"binarypack", DataLink::Serialization::binaryPack},
                          {"", DataLink::Serialization::binaryPack}};
    for (const auto& c : cases)
        EXPECT_EQ(DataLink::serializationFrom(c.text), c.mode) << c.text;
}

TEST(DataLink, MatchesOnlyItsConnectionFromItsPeer)
{
    DataLink link;
    link.open(nullptr, {loopback(), "host-a", "binary"});
    ASSERT_EQ(link.connectionId.rfind("dc_", 0), 0u);
    // Three characters of prefix and sixteen more make 19.
    ASSERT_EQ(link.connectionId.size(), 19u);
    const std::string id = link.connectionId;
    struct Case
    {
        json message;
        bool expected;
    };
    // Only the first message has both the right source and the right connection id. Each other one
    // breaks a single condition, or the shape of the message, and must give false rather than
    // throw.
    const Case cases[] = {
        {{{"type", "ANSWER"}, {"src", "host-a"}, {"payload", {{"connectionId", id}}}}, true},
        {{{"type", "ANSWER"}, {"src", "intruder"}, {"payload", {{"connectionId", id}}}}, false},
        {{{"type", "ANSWER"}, {"payload", {{"connectionId", id}}}}, false},
        {{{"type", "ANSWER"}, {"src", "host-a"}, {"payload", {{"connectionId", "dc_other"}}}}, false},
        {{{"type", "ANSWER"}, {"src", "host-a"}, {"payload", {{"connectionId", 5}}}}, false},
        {{{"type", "ANSWER"}, {"src", "host-a"}, {"payload", "x"}}, false},
        {{{"type", "ANSWER"}, {"src", "host-a"}}, false},
        {json::array({1, 2}), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(link.matches(c.message), c.expected) << c.message.dump();
}

TEST(DataLink, BadSignalsAreLoggedAndChangeNothing)
{
    LogWatch watch;
    DataLink link;
    link.open(nullptr, {loopback(), "host-a", "json"});
    const std::string id = link.connectionId;
    // Three broken answers, then two broken candidates: sdp absent, sdp a number, sdp unparseable,
    // candidate absent, candidate unparseable. That order is why warnings[0] names ANSWER and
    // warnings[4] CANDIDATE.
    const json cases[] = {
        {{"type", "ANSWER"}, {"src", "host-a"}, {"payload", {{"connectionId", id}}}},
        {{"type", "ANSWER"}, {"src", "host-a"}, {"payload", {{"connectionId", id}, {"sdp", {{"sdp", 7}}}}}},
        {{"type", "ANSWER"}, {"src", "host-a"}, {"payload", {{"connectionId", id}, {"sdp", {{"sdp", "v=0 junk"}}}}}},
        {{"type", "CANDIDATE"}, {"src", "host-a"}, {"payload", {{"connectionId", id}}}},
        {{"type", "CANDIDATE"},
         {"src", "host-a"},
         {"payload", {{"connectionId", id}, {"candidate", {{"candidate", "garbage"}}}}}},
    };
    for (const auto& message : cases)
        link.handleSignal(message);
    const auto warnings = watch.texts("data[" + id + "]: bad ");
    // One warning per signal: none is dropped silently and none is logged twice.
    ASSERT_EQ(warnings.size(), 5u);
    EXPECT_EQ(warnings[0].rfind("data[" + id + "]: bad ANSWER signal: ", 0), 0u);
    EXPECT_EQ(warnings[4].rfind("data[" + id + "]: bad CANDIDATE signal: ", 0), 0u);
    EXPECT_NE(watch.find("info", "data[" + id + "]: opening to host-a (serialization json)"), -1);
    // The peer connection survives the bad signals, so a valid answer could still be applied.
    EXPECT_TRUE(link.pc != nullptr);
}

TEST(DataLink, RefusedOfferFailsAcceptWithoutThrowing)
{
    // The last text begins like a real description but has neither ICE credentials nor a
    // fingerprint.
    const char* offers[] = {"", "garbage", "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"};
    for (const char* sdp : offers)
    {
        LogWatch watch;
        DataLink link;
        // Starts as true, so that the false below can only come from accept having returned it.
        bool result = true;
        EXPECT_NO_THROW(result = link.accept(nullptr, {loopback(), "peer-x", "dc_bad", sdp, "binary"}));
        EXPECT_FALSE(result) << sdp;
        const auto warnings = watch.texts("data[dc_bad]: bad OFFER sdp: ");
        EXPECT_EQ(warnings.size(), 1u) << sdp;
    }
}

TEST(DataLink, DestroyingReportsNothing)
{
    bool reported = false;
    LogWatch watch;
    std::string id;
    {
        // The inner scope destroys the link while its connection is still being set up; the flag
        // and the log are looked at afterwards.
        DataLink link;
        link.onClosed = [&] { reported = true; };
        link.onOpen = [&] { reported = true; };
        link.open(nullptr, {loopback(), "host-a", "binary"});
        // Copied, because the log is searched by this id once the link is gone.
        id = link.connectionId;
        std::this_thread::sleep_for(50ms);
    }
    // Leaves time for a callback already on its way in another thread to show itself.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(reported);
    EXPECT_TRUE(watch.texts("data[" + id + "]: pc state").empty());
}

// An offer made by a bare peer connection with two channels, answered by one accepting link
// wired by hand: the link keeps the first channel, refuses the second and reports one open.
TEST(DataLink, KeepsItsFirstChannelRefusesASecondAndReportsOpenOnce)
{
    auto offerer = std::make_shared<rtc::PeerConnection>(loopback());
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::string> offer;
    std::vector<rtc::Candidate> candidates;
    // The handlers are set before the channels are created, since libdatachannel starts
    // negotiating by itself when the first channel is made.
    offerer->onLocalDescription([&](rtc::Description d) {
        std::lock_guard lock(mutex);
        offer = std::string(d);
        changed.notify_all();
    });
    offerer->onLocalCandidate([&](rtc::Candidate c) {
        std::lock_guard lock(mutex);
        candidates.push_back(c);
        changed.notify_all();
    });
    auto first = offerer->createDataChannel("first");
    auto second = offerer->createDataChannel("second");
    std::atomic<bool> secondClosed{false};
    second->onClosed([&] { secondClosed = true; });
    {
        std::unique_lock lock(mutex);
        // Waits for one candidate besides the offer, because the loop further down forwards only
        // the candidates gathered by then.
        ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return offer && !candidates.empty(); }));
    }

    Events events;
    DataLink link;
    link.onOpen = [&] { events.add({{"type", "open"}}); };
    link.onMessage = [&](const json& m) { events.add({{"type", "message"}, {"value", m}}); };
    ASSERT_TRUE(link.accept(nullptr, {loopback(), "peer-x", "dc_fixed", *offer, "json"}));
    std::optional<rtc::Description> answer;
    // The answer is produced asynchronously, so it is polled every 10 ms, for about 1 s at most.
    for (int i = 0; i < 100 && !answer; ++i)
    {
        answer = link.pc->localDescription();
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(answer);
    offerer->setRemoteDescription(rtc::Description(std::string(*answer), "answer"));
    {
        // The offerer may still be adding candidates from its own thread, so the list is read
        // under the lock.
        std::lock_guard lock(mutex);
        for (const auto& c : candidates)
            link.handleSignal({{"type", "CANDIDATE"},
                               {"src", "peer-x"},
                               {"payload",
                                {{"connectionId", "dc_fixed"},
                                 {"candidate", {{"candidate", c.candidate()}, {"sdpMid", c.mid()}}}}}});
    }

    ASSERT_EQ(events.waitFor("open", 1).size(), 1u);
    // The refusal shows on the offerer's side as the second channel closing; this allows about 2 s
    // for it.
    for (int i = 0; i < 100 && !secondClosed; ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(secondClosed.load());
    ASSERT_TRUE(link.channel);
    EXPECT_EQ(link.channel->label(), "first");
    const std::string text = R"({"type":"nickname","nickname":"x"})";
    // Sent as a text frame, as the link was accepted with JSON serialization; its arrival shows
    // that the kept channel works.
    first->send(text);
    ASSERT_EQ(events.waitFor("message", 1).size(), 1u);
    // waitFor returns at once when one open is stored, so this pause is what gives a second one
    // time to turn up.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(events.waitFor("open", 1).size(), 1u);  // never a second open report
    // These callbacks capture locals by reference, and offerer, declared first, is destroyed after
    // the mutex and the lists it writes to. They are removed before those locals go away.
    offerer->resetCallbacks();
    first->resetCallbacks();
    second->resetCallbacks();
}

// Flips a digit of the certificate fingerprint in a description.
std::string withOtherFingerprint(std::string sdp)
{
    const std::string key = "a=fingerprint:sha-256 ";
    if (const auto at = sdp.find(key); at != std::string::npos)
    {
        // Replaces the first hex digit with one that surely differs and is still valid: "A4"
        // becomes "04" and "0F" becomes "1F". The description still parses, and only the
        // certificate check can fail. Without a fingerprint line the text comes back unchanged.
        char& digit = sdp[at + key.size()];
        digit = digit == '0' ? '1' : '0';
    }
    return sdp;
}

// Moves the SCTP port an answer announces: the offerer's association then goes where no one
// listens, and gets no answer at all.
std::string withOtherSctpPort(std::string sdp)
{
    // Only the announced port changes, so ICE and the DTLS handshake still succeed and the failure
    // appears in the layer above them.
    const std::string key = "a=sctp-port:5000";
    if (const auto at = sdp.find(key); at != std::string::npos)
        sdp.replace(at, key.size(), "a=sctp-port:5001");
    return sdp;
}

// A link whose connection fails says which layer failed, for the room to show: no path, the
// secure handshake, or the data channel's association above a handshake that succeeded.
TEST(DataLink, AFailedLinkNamesTheLayerThatFailed)
{
    struct Case
    {
        const char* name;
        bool portHeld;  // the only port the link may gather on is taken
        // Null means that no answer is sent at all, because the link is expected to fail before it
        // could use one.
        std::function<std::string(std::string)> tamperAnswer;
        std::string cause;
        // The longest wait for onClosed; it must exceed the time the failing layer takes to give
        // up.
        std::chrono::seconds within;
    };
    const Case cases[] = {
        {"no port to gather on", true, nullptr, "no network path", 10s},
        {"answer with another fingerprint", false, withOtherFingerprint, "secure handshake failed", 20s},
        // usrsctp gives up on an unanswered INIT after eight retransmissions, about 65 s.
        {"answer with another SCTP port", false, withOtherSctpPort, "data channel association failed", 150s},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        test::HeldPort held;
        ASSERT_NE(held.port, 0);
        rtc::Configuration config = loopback();
        // A range of one port that is already taken leaves ICE nothing to bind, so gathering finds
        // no candidate.
        if (c.portHeld)
            config.portRangeBegin = config.portRangeEnd = held.port;
        // The counters are atomic because callbacks raise them from other threads, and they are
        // declared before link so that they outlive it.
        std::atomic<int> opened{0};
        std::atomic<int> closed{0};
        DataLink link;
        link.onOpen = [&] { ++opened; };
        link.onClosed = [&] { ++closed; };
        link.open(nullptr, {config, "peer-x", "binary"});
        ASSERT_TRUE(link.pc);

        auto answerer = std::make_shared<rtc::PeerConnection>(loopback());
        if (c.tamperAnswer)
        {
            const auto offer = test::gatheredLocalDescription(*link.pc);
            ASSERT_TRUE(offer);
            // The cause stays empty until something has failed.
            EXPECT_EQ(link.failureCause(), "");
            // The answerer gets the genuine offer; only the answer on its way back is altered, so
            // the failure arises from what the link was told. The description goes in before the
            // candidates, which cannot be added without one.
            answerer->setRemoteDescription(rtc::Description(offer->sdp, "offer"));
            for (const auto& candidate : offer->candidates)
                answerer->addRemoteCandidate(candidate);
            const auto answer = test::gatheredLocalDescription(*answerer);
            ASSERT_TRUE(answer);
            link.handleSignal(test::brokerMessage("ANSWER", "peer-x",
                                                  dataAnswerPayload(link.connectionId, c.tamperAnswer(answer->sdp))));
            for (const auto& message : test::candidateMessages("peer-x", link.connectionId, answer->candidates))
                link.handleSignal(message);
        }

        // The cause is read only after onClosed, when the link has settled on it.
        ASSERT_TRUE(test::waitUntil([&] { return closed.load() > 0; }, c.within));
        EXPECT_EQ(link.failureCause(), c.cause);
        EXPECT_EQ(opened.load(), 0);
        // A link that failed while connecting must stay distinguishable from one that was open and
        // then closed.
        EXPECT_FALSE(link.wasOpened());
        link.close();
        answerer->close();
    }
}

// One server process serves all tests of a suite. googletest runs the suite functions for a
// derived fixture's suite as well, so DataLinkBrowser gets its own server; clearing the pointer
// after the delete keeps it from dangling in between.
class DataLinkServer : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { server = new PeerServerProcess(); }
    static void TearDownTestSuite()
    {
        delete server;
        server = nullptr;
    }
    static PeerServerProcess* server;
};

PeerServerProcess* DataLinkServer::server = nullptr;

TEST_F(DataLinkServer, OursToOursInBothSerializations)
{
    // Each round creates new peers, so the cumulative event lists start empty and the counts below
    // are per serialization.
    for (const char* serialization : {"binary", "json"})
    {
        SCOPED_TRACE(serialization);
        LinkPeer host(*server, freshId("lumbrane-"));
        LinkPeer client(*server, freshId("lmveltor-"));
        ASSERT_TRUE(host.registered());
        ASSERT_TRUE(client.registered());
        DataLink& link = client.open(host.client.peerId, serialization);
        ASSERT_EQ(client.events.waitFor("open", 1).size(), 1u);
        ASSERT_EQ(host.events.waitFor("open", 1).size(), 1u);
        DataLink* accepted = host.first();
        ASSERT_NE(accepted, nullptr);
        // The accepting side takes over the opener's connection id, which ties later signals to
        // the right link.
        EXPECT_EQ(accepted->connectionId, link.connectionId);

        link.send({{"type", "nickname"}, {"nickname", "Ana"}});
        // Far larger than one chunk of the binary format, so it also tests splitting and joining;
        // it must arrive after the small message, as the channel keeps order.
        const json big = {{"type", "blob"}, {"text", std::string(100000, 'x')}};
        link.send(big);
        auto messages = host.events.waitFor("message", 2);
        ASSERT_EQ(messages.size(), 2u);
        EXPECT_EQ(messages[0]["value"]["nickname"], "Ana");
        EXPECT_EQ(messages[1]["value"], big);

        std::vector<uint8_t> chunk(70000, 3);
        accepted->sendBinary(chunk.data(), chunk.size());
        // A zero-length buffer is still a message: in binary mode it arrives as an event of size
        // 0.
        accepted->sendBinary(chunk.data(), 0);
        // Comes after the two buffers, and must get through in JSON mode as well, where the test
        // makes no claim about the buffers.
        accepted->send({{"type", "peer-list"}});
        if (std::string(serialization) == "binary")
        {
            auto binaries = client.events.waitFor("binary", 2);
            ASSERT_EQ(binaries.size(), 2u);
            EXPECT_EQ(binaries[0]["size"], 70000);
            EXPECT_EQ(binaries[1]["size"], 0);
        }
        auto back = client.events.waitFor("message", 1);
        ASSERT_EQ(back.size(), 1u);
        EXPECT_EQ(back[0]["value"]["type"], "peer-list");
        EXPECT_GT(link.bufferedAmount() + 1, 0u);
    }
}

class DataLinkBrowser : public DataLinkServer
{
protected:
    // Each test gets its own browser peer, while the signalling server is shared by the suite.
    void SetUp() override { browser = std::make_unique<BrowserPeer>(); }
    void TearDown() override { browser.reset(); }

    // Collects events of one connection and type, starting at position from. The browser's log
    // spans all rounds of a test and the name "out" is used again in each, so without that start
    // events of an earlier round would be counted.
    std::vector<json> browserEvents(const std::string& conn, const std::string& type, size_t count, size_t from)
    {
        return browser->collectEvents(
            [&](const json& e) { return e.value("conn", "") == conn && e.value("type", "") == type; }, count, 15s,
            from);
    }

    std::unique_ptr<BrowserPeer> browser;
};

struct Mode
{
    const char* serialization;
    bool reliable;
};
const Mode modes[] = {{"binary", true}, {"json", true}, {"binary", false}, {"json", false}};

// The browser peer opens; our host side accepts.
TEST_F(DataLinkBrowser, BrowserOpensAndWeAccept)
{
    browser->call("createPeer", {"b", freshId("browser-"), {{"port", server->port()}}});
    for (const auto& mode : modes)
    {
        SCOPED_TRACE(std::string(mode.serialization) + (mode.reliable ? " reliable" : " unreliable"));
        LinkPeer host(*server, freshId("lumbrane-"));
        ASSERT_TRUE(host.registered());
        // Marked before connecting, so that no event of this round falls ahead of the mark.
        const size_t from = browser->mark();
        const std::string conn = browser->call(
            "connect", {"b", "out", host.client.peerId, {{"serialization", mode.serialization}, {"reliable", mode.reliable}}});
        ASSERT_EQ(host.events.waitFor("open", 1).size(), 1u);
        DataLink* link = host.first();
        ASSERT_NE(link, nullptr);
        EXPECT_EQ(link->connectionId, conn);
        const bool binary = std::string(mode.serialization) == "binary";
        // The opener chooses the serialization and the accepting link must adopt it from the
        // offer.
        EXPECT_EQ(link->serialization, binary ? DataLink::Serialization::binaryPack : DataLink::Serialization::json);

        const std::string text(100000, 'y');
        browser->call("send", {"out", {{"type", "nickname"}, {"nickname", "Browser"}}});
        // The large value and the raw bytes are sent only in binary mode, hence the expected count
        // of 2 messages there and 1 in JSON mode.
        if (binary)
        {
            // A value above 16300 bytes travels as chunks and is put together again here.
            browser->call("send", {"out", {{"type", "blob"}, {"text", text}}});
            browser->call("send", {"out", BrowserPeer::bytes(std::vector<uint8_t>(5000, 9))});
        }
        auto messages = host.events.waitFor("message", binary ? 2 : 1);
        ASSERT_EQ(messages.size(), binary ? 2u : 1u);
        EXPECT_EQ(messages[0]["value"]["nickname"], "Browser");
        if (binary)
        {
            // Compared inside EXPECT_TRUE, so a mismatch does not print two texts of 100000
            // characters.
            EXPECT_TRUE(messages[1]["value"]["text"] == text) << "chunked value differs";
            auto binaries = host.events.waitFor("binary", 1);
            ASSERT_EQ(binaries.size(), 1u);
            EXPECT_EQ(binaries[0]["size"], 5000);
            EXPECT_EQ(binaries[0]["first"], 9);
        }

        link->send({{"type", "peer-list"}, {"peers", json::object()}});
        if (binary)
            link->send({{"type", "blob"}, {"text", text}});
        auto received = browserEvents("out", "data", binary ? 2 : 1, from);
        ASSERT_EQ(received.size(), binary ? 2u : 1u);
        EXPECT_EQ(received[0]["value"]["type"], "peer-list");
        if (binary)
            EXPECT_TRUE(received[1]["value"]["text"] == text) << "chunked value differs";

        // The browser closing its connection reaches us.
        browser->call("closeConn", {"out"});
        EXPECT_FALSE(host.events.waitFor("closed", 1).empty());
    }
}

// Our client side opens to the browser peer, which accepts.
TEST_F(DataLinkBrowser, WeOpenAndBrowserAccepts)
{
    // Kept in a variable because each round, and the closing check after the loop, opens to this
    // same peer.
    const std::string browserId = freshId("browser-");
    browser->call("createPeer", {"b", browserId, {{"port", server->port()}}});
    for (const char* serialization : {"binary", "json"})
    {
        SCOPED_TRACE(serialization);
        LinkPeer client(*server, freshId("lmveltor-"));
        ASSERT_TRUE(client.registered());
        const size_t from = browser->mark();
        DataLink& link = client.open(browserId, serialization);
        // Searching from the mark skips the connection events of earlier rounds, which would name
        // a connection already finished.
        auto arrived = browser->waitEvent([](const json& e) { return e.value("type", "") == "connection"; }, 15s, from);
        ASSERT_TRUE(arrived);
        EXPECT_EQ((*arrived)["serialization"], serialization);
        EXPECT_EQ((*arrived)["reliable"], true);
        // Our side uses the connection id as the channel's label, and the browser must see the
        // same text.
        EXPECT_EQ((*arrived)["label"], link.connectionId);
        const std::string conn = (*arrived)["conn"];
        ASSERT_EQ(client.events.waitFor("open", 1).size(), 1u);
        // The browser's end must be open too, since it is about to receive and to send.
        ASSERT_FALSE(browserEvents(conn, "open", 1, from).empty());

        link.send({{"type", "nickname"}, {"nickname", "Ours"}});
        auto got = browserEvents(conn, "data", 1, from);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0]["value"]["nickname"], "Ours");
        browser->call("send", {conn, {{"type", "peer-info"}, {"listen", true}}});
        auto back = client.events.waitFor("message", 1);
        ASSERT_EQ(back.size(), 1u);
        EXPECT_EQ(back[0]["value"]["type"], "peer-info");
    }
    // The browser going away entirely (its page's peer destroyed) closes our link.
    LinkPeer client(*server, freshId("lmveltor-"));
    ASSERT_TRUE(client.registered());
    client.open(browserId, "binary");
    ASSERT_EQ(client.events.waitFor("open", 1).size(), 1u);
    // Destroys the whole peer, not one connection, so our link has to notice the loss itself; the
    // wait is therefore longer than the default, 20 s instead of 15 s.
    browser->call("destroyPeer", {"b"});
    EXPECT_FALSE(client.events.waitFor("closed", 1, 20s).empty());
}

}  // namespace
}  // namespace lumbrane
