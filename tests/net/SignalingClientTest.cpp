/*
 * Exercises SignalingClient from the building of its URL up to reconnecting after a lost socket.
 * Some tests feed messages straight into handleMessage without a network; others talk to a real
 * peer server process on loopback, partly through a relay that can cut connections. Reports
 * records the client's callbacks in order, and LogWatch captures the log lines, so most tests
 * compare both with exact expectations. Callbacks can come from other threads, so tests wait for a
 * count of events and then often pause briefly to catch surplus ones.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <rtc/websocket.hpp>

#include "net/BuiltInConfig.h"
#include "net/JsonRead.h"
#include "net/RandomId.h"
#include "net/SignalingClient.h"
#include "support/LogWatch.h"
#include "support/ChildProcess.h"
#include "support/LoopbackPort.h"
#include "support/PeerServerProcess.h"
#include "support/TempDir.h"
#include "support/TlsCert.h"
#include "support/WaitUntil.h"

namespace lumbrane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::LogWatch;
using test::PeerServerProcess;

// What a client reported to its owner, in order. Disconnects the client when it goes, so no
// callback can reach it afterwards.
class Reports
{
public:
    // Installs the callbacks, so it has to be constructed before connect() or handleMessage():
    // events that come earlier are not recorded. It keeps a reference, so the client must outlive
    // it; declaring the client first ensures that.
    explicit Reports(SignalingClient& client) : client_(client)
    {
        client.onOpen = [this] { add("open", [&] { openedAt = Clock::now(); }); };
        client.onMessage = [this](const nlohmann::json& message) {
            add("message", [&] { messages.push_back(message); });
        };
        client.onError = [this](const std::string& text) {
            add("error", [&] { errors.push_back(text); });
        };
        client.onClosed = [this] { add("closed", [] {}); };
        client.onAway = [this] { add("away", [] {}); };
    }
    ~Reports() { client_.disconnect(); }

    // The predicate runs with the mutex held, so it must use countLocked() and not count(), which
    // would lock the same non-recursive mutex again. On timeout the result is whatever the
    // predicate says at that moment.
    template <typename Predicate>
    bool waitFor(Predicate done, std::chrono::milliseconds timeout = 5s)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return done(*this); });
    }

    // Counts from the construction of this object, not from the call. An event that has already
    // arrived satisfies the wait at once, and waiting for a second "open" needs n = 2.
    bool waitForCount(const std::string& kind, size_t n, std::chrono::milliseconds timeout = 5s)
    {
        return waitFor([&](const Reports& r) { return r.countLocked(kind) >= n; }, timeout);
    }

    size_t count(const std::string& kind)
    {
        std::lock_guard lock(mutex);
        return countLocked(kind);
    }

    std::vector<std::string> kinds()
    {
        std::lock_guard lock(mutex);
        return order;
    }

    // Guards order, errors, messages and openedAt, which add() writes on whichever thread the
    // client calls back from.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> order;
    std::vector<std::string> errors;
    std::vector<nlohmann::json> messages;
    // Each "open" overwrites this, so it holds the time of the latest one.
    Clock::time_point openedAt;

private:
    SignalingClient& client_;

    // The kind and its data are stored under one lock, so a waiter woken by a "message" count also
    // finds the message itself in the list.
    template <typename Record>
    void add(const char* kind, Record record)
    {
        {
            std::lock_guard lock(mutex);
            order.push_back(kind);
            record();
        }
        changed.notify_all();
    }

    size_t countLocked(const std::string& kind) const
    {
        return static_cast<size_t>(std::count(order.begin(), order.end(), kind));
    }
};

// Tests that share a server need a new id each time, or the broker would answer "ID-TAKEN" while
// an earlier holder is still registered.
std::string freshId() { return "lmveltor-" + randomId(12); }

// Sets just the address, key and id. A test that wants rejoining or unverified TLS sets rejoinFor
// or insecure on the result.
SignalingClient::Options optionsFor(const PeerServerProcess& server, const std::string& id,
                                    const std::string& key = builtInApiKey())
{
    SignalingClient::Options options;
    options.url = server.url();
    options.key = key;
    options.id = id;
    return options;
}

// Connects and waits for the broker's "OPEN".
bool connectAndRegister(SignalingClient& client, Reports& reports,
                        const SignalingClient::Options& options)
{
    client.connect(options);
    // Suits the first registration of a Reports object: a later call would be satisfied by the old
    // "open".
    return reports.waitForCount("open", 1);
}

TEST(BuildSignalingUrl, JoinsEncodedQueriesOntoTheServerUrl)
{
    struct Case
    {
        const char* server;
        const char* key;
        const char* id;
        const char* token;
        const char* expected;
    };
    // The separator depends on how the server URL ends: none yet gives "?", an existing query
    // gives "&", and a trailing "?" or "&" is used as it stands. The key "a&id=evil" must come out
    // as "a%26id%3Devil", or it would add a second id parameter.
    const Case cases[] = {
        {"wss://0.peerjs.com/peerjs", "peerjs", "lumbrane-a-b-c", "0123456789abcdef",
         "wss://0.peerjs.com/peerjs?key=peerjs&id=lumbrane-a-b-c&token=0123456789abcdef"
         "&version=1.5.4"},
        {"ws://127.0.0.1:9000/peerjs?tenant=x", "k", "i", "t",
         "ws://127.0.0.1:9000/peerjs?tenant=x&key=k&id=i&token=t&version=1.5.4"},
        {"ws://h/peerjs?", "k", "i", "t", "ws://h/peerjs?key=k&id=i&token=t&version=1.5.4"},
        {"ws://h/peerjs?a=1&", "k", "i", "t",
         "ws://h/peerjs?a=1&key=k&id=i&token=t&version=1.5.4"},
        {"ws://h/p", "a&id=evil", "x y#z", "t?u",
         "ws://h/p?key=a%26id%3Devil&id=x%20y%23z&token=t%3Fu&version=1.5.4"},
        {"ws://h/p", "AZaz09-._~", "\xC3\xA9+/%", "",
         "ws://h/p?key=AZaz09-._~&id=%C3%A9%2B%2F%25&token=&version=1.5.4"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(buildSignalingUrl(c.server, c.key, c.id, c.token), c.expected) << c.server;
}

TEST(BuildSignalingUrl, EncodesEveryByteButTheUnreservedOnes)
{
    for (int b = 0; b < 256; ++b)
    {
        const std::string one(1, static_cast<char>(b));
        // b stays an int from 0 to 255, which std::isalnum accepts; a negative char would be
        // undefined behaviour.
        const bool unreserved = std::isalnum(b) || one == "-" || one == "." || one == "_" ||
                                one == "~";
        // Room for the percent sign, two upper-case hex digits and the terminating zero: byte 32
        // becomes "%20".
        char escaped[4];
        std::snprintf(escaped, sizeof escaped, "%%%02X", b);
        EXPECT_EQ(percentEncode(one), unreserved ? one : std::string(escaped)) << b;
    }
}

// A default-constructed Options must point at the same server and key as the built-in functions,
// with certificate verification on.
TEST(BuiltInConfig, PeerJsCloudDefaults)
{
    EXPECT_EQ(builtInServerUrl(), "wss://0.peerjs.com/peerjs");
    EXPECT_EQ(builtInApiKey(), "peerjs");
    const SignalingClient::Options options;
    EXPECT_EQ(options.url, builtInServerUrl());
    EXPECT_EQ(options.key, builtInApiKey());
    EXPECT_TRUE(options.id.empty());
    EXPECT_FALSE(options.insecure);
}

class SignalingMessages : public ::testing::Test
{
protected:
    // The "recv" lines expected below are logged under "dbg ", so verbose logging has to be on.
    // The log is one shared instance, which is why TearDown switches it off again for later tests.
    void SetUp() override { Log::instance().setVerbose(true); }
    void TearDown() override { Log::instance().setVerbose(false); }
};

TEST_F(SignalingMessages, EachKindIsRoutedAndLogged)
{
    struct Case
    {
        const char* name;
        rtc::message_variant message;
        const char* reported;  // "open", "error", "message" or "" for nothing
        const char* errorText;
        const char* logTag;
        const char* logText;
    };
    // As text these two bytes would be a valid JSON object, so the case shows that binary frames
    // are refused for their kind and not for their content.
    const rtc::binary bytes = {std::byte{'{'}, std::byte{'}'}};
    // An unusable payload falls back to the text "signaling error", and an unusable src to "?".
    // Type names are matched exactly: lower-case "open" is passed on as an ordinary message and
    // does not register. The "not json" text lacks its closing brace.
    const Case cases[] = {
        {"open", std::string(R"({"type":"OPEN"})"), "open", "", "info",
         "signaling: registered with broker (OPEN)"},
        {"error without payload", std::string(R"({"type":"ERROR"})"), "error", "signaling error",
         "ERR ", "signaling: broker ERROR: signaling error"},
        {"error with msg", std::string(R"({"type":"ERROR","payload":{"msg":"Invalid key provided"}})"),
         "error", "Invalid key provided", "ERR ", "signaling: broker ERROR: Invalid key provided"},
        {"error msg not a string", std::string(R"({"type":"ERROR","payload":{"msg":42}})"), "error",
         "signaling error", "ERR ", "signaling: broker ERROR: signaling error"},
        {"error payload a string", std::string(R"({"type":"ERROR","payload":"msg"})"), "error",
         "signaling error", "ERR ", "signaling: broker ERROR: signaling error"},
        {"id taken", std::string(R"({"type":"ID-TAKEN","payload":{"msg":"ID is taken"}})"), "error",
         "ID is taken", "ERR ", "signaling: broker ERROR: ID is taken"},
        {"id taken without payload", std::string(R"({"type":"ID-TAKEN"})"), "error",
         "signaling error", "ERR ", "signaling: broker ERROR: signaling error"},
        {"leave with src", std::string(R"({"type":"LEAVE","src":"peer-7","dst":"me"})"), "message",
         "", "dbg ", "signaling: recv LEAVE from peer-7"},
        {"leave without src", std::string(R"({"type":"LEAVE","dst":"me"})"), "message", "", "dbg ",
         "signaling: recv LEAVE from ?"},
        {"src not a string", std::string(R"({"type":"EXPIRE","src":5})"), "message", "", "dbg ",
         "signaling: recv EXPIRE from ?"},
        {"lower-case open", std::string(R"({"type":"open"})"), "message", "", "dbg ",
         "signaling: recv open from ?"},
        {"object without type", std::string(R"({"src":"p"})"), "message", "", "dbg ",
         "signaling: recv  from p"},
        {"array", std::string(R"([{"type":"OPEN"}])"), "", "", "WARN",
         "signaling: ignoring message that is not a JSON object"},
        {"bare string", std::string(R"("OPEN")"), "", "", "WARN",
         "signaling: ignoring message that is not a JSON object"},
        {"not json", std::string(R"({"type":"OPEN")"), "", "", "WARN",
         "signaling: ignoring message that is not JSON"},
        {"binary", bytes, "", "", "WARN", "signaling: ignoring binary message"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        SignalingClient client;
        Reports reports(client);
        LogWatch log;
        // Called without any connection. The callbacks run before it returns, so the checks below
        // need no waiting.
        client.handleMessage(c.message);

        const auto kinds = reports.kinds();
        if (*c.reported)
            EXPECT_EQ(kinds, std::vector<std::string>{c.reported});
        else
            EXPECT_TRUE(kinds.empty());
        EXPECT_EQ(reports.errors,
                  *c.errorText ? std::vector<std::string>{c.errorText} : std::vector<std::string>{});
        if (std::string(c.reported) == "message")
        {
            ASSERT_EQ(reports.messages.size(), 1u);
            EXPECT_EQ(reports.messages[0], nlohmann::json::parse(std::get<std::string>(c.message)));
        }
        EXPECT_EQ(client.isRegistered(), std::string(c.name) == "open");
        // Compares the whole list, so each message must yield exactly one signaling line. The tag
        // is checked separately by find(), which gives a line's index, or -1 if there is none.
        EXPECT_EQ(log.texts("signaling: "), std::vector<std::string>{c.logText});
        EXPECT_GE(log.find(c.logTag, c.logText), 0);
    }
}

TEST_F(SignalingMessages, ErrorLeavesRegistrationInPlace)
{
    SignalingClient client;
    Reports reports(client);
    client.handleMessage(std::string(R"({"type":"OPEN"})"));
    client.handleMessage(std::string(R"({"type":"ERROR","payload":{"msg":"x"}})"));
    // A broker error is passed to the owner but does not undo the registration.
    EXPECT_TRUE(client.isRegistered());
    EXPECT_EQ(reports.kinds(), (std::vector<std::string>{"open", "error"}));
}

TEST_F(SignalingMessages, DeeplyNestedMessagesAreDroppedBeforeAnythingWalksThem)
{
    // An OFFER whose call metadata nests 100 000 arrays: copying it would overflow the stack.
    const auto offerWithMetadata = [](int depth) {
        return R"({"type":"OFFER","src":"p","payload":{"type":"media","metadata":)" + std::string(depth, '[') +
               std::string(depth, ']') + "}}";
    };
    struct Case
    {
        int depth;
        bool delivered;
    };
    // The metadata sits two levels down in the message.
    const Case cases[] = {{100000, false}, {maxJsonDepth - 1, false}, {maxJsonDepth - 2, true}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.depth);
        SignalingClient client;
        Reports reports(client);
        LogWatch log;
        const std::string text = offerWithMetadata(c.depth);
        client.handleMessage(text);
        EXPECT_EQ(reports.messages.size(), c.delivered ? 1u : 0u);
        // The limit is written out as 64 here while the cases use maxJsonDepth, so a change of the
        // limit has to be made in this text too.
        const std::string warning = "signaling: dropping a message of " + std::to_string(text.size()) +
                                    " bytes nested deeper than 64 levels";
        EXPECT_EQ(log.find("WARN", warning) >= 0, !c.delivered);
    }
}

TEST(SignalingClient, SendWithoutRegistrationIsDroppedWithOneWarning)
{
    SignalingClient client;
    Reports reports(client);
    LogWatch log;
    client.send("OFFER", "lumbrane-a-b-c", {{"sdp", "v=0"}});
    // Comparing the full list proves that there was a single line. The owner hears nothing of the
    // dropped signal: no "error" is reported.
    EXPECT_EQ(log.texts("signaling: "),
              std::vector<std::string>{"signaling: dropping OFFER to lumbrane-a-b-c (socket not open)"});
    EXPECT_GE(log.find("WARN", "signaling: dropping OFFER to lumbrane-a-b-c (socket not open)"), 0);
    EXPECT_TRUE(reports.kinds().empty());
}

TEST(SignalingClient, DisconnectWithoutConnectIsHarmless)
{
    SignalingClient client;
    Reports reports(client);
    // Both calls must do nothing: without a connection there is no "closed" to report, and
    // repeating the call is allowed.
    client.disconnect();
    client.disconnect();
    EXPECT_FALSE(client.isRegistered());
    EXPECT_TRUE(reports.kinds().empty());
}

TEST(SignalingClient, DisconnectEndsTheHeartbeatAtOnceAndALateOpenStartsNothing)
{
    SignalingClient client;
    Reports reports(client);
    client.handleMessage(std::string(R"({"type":"OPEN"})"));
    client.handleMessage(std::string(R"({"type":"OPEN"})"));  // restarts the heartbeat thread
    ASSERT_TRUE(client.isRegistered());

    const auto before = Clock::now();
    client.disconnect();
    // Heartbeats are about five seconds apart, so a disconnect that waited for the next one would
    // overrun these two seconds.
    EXPECT_LT(Clock::now() - before, 2s) << "disconnect waited out the heartbeat interval";
    EXPECT_FALSE(client.isRegistered());

    // An "OPEN" still under way when disconnect() is called may be handled after it. It must
    // neither register the client again nor reach the owner, so the count stays at the two earlier
    // ones.
    client.handleMessage(std::string(R"({"type":"OPEN"})"));
    EXPECT_FALSE(client.isRegistered());
    EXPECT_EQ(reports.count("open"), 2u);
}

TEST(SignalingClient, OpensAndSendsRacingDisconnectLeaveNoThreadBehind)
{
    for (int round = 0; round < 20; ++round)
    {
        SignalingClient client;
        std::atomic<bool> run{true};
        // Plays the part of the socket's thread: it registers and sends over and over while the
        // main thread disconnects.
        std::thread feeder([&] {
            for (int i = 0; i < 200 && run; ++i)
            {
                client.handleMessage(std::string(R"({"type":"OPEN"})"));
                client.send("CANDIDATE", "peer", nlohmann::json::object());
            }
        });
        // Moves the disconnect by 50 microseconds each round, from 0 to 950, so that it meets the
        // feeder at different points.
        std::this_thread::sleep_for(std::chrono::microseconds(round * 50));
        client.disconnect();
        run = false;
        feeder.join();
        // With the feeder joined nothing can register the client any more, so the check after this
        // call does not race.
        client.disconnect();
        EXPECT_FALSE(client.isRegistered());
    }
}

TEST(SignalingClient, RefusedUrlIsReportedNotThrown)
{
    SignalingClient client;
    Reports reports(client);
    LogWatch log;
    SignalingClient::Options options;
    // The scheme is not one a websocket can use, so connect() fails at once and the checks below
    // follow without waiting. The key is an unusual string, so finding it in a log line could not
    // be chance.
    options.url = "ftp://127.0.0.1:1/peerjs?tenant=a";
    options.key = "qzkeyq";
    options.id = "lmveltor-refused";
    EXPECT_NO_THROW(client.connect(options));

    ASSERT_EQ(reports.kinds(), std::vector<std::string>{"error"});
    // rfind with position 0 tests for a prefix. What follows is the reason for the refusal, which
    // is not pinned down. The error text drops the query "?tenant=a", while the "connecting" line
    // keeps it.
    EXPECT_EQ(reports.errors[0].rfind("cannot open ftp://127.0.0.1:1/peerjs: ", 0), 0u)
        << reports.errors[0];
    const auto lines = log.texts("signaling: ");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "signaling: connecting to ftp://127.0.0.1:1/peerjs?tenant=a as lmveltor-refused");
    EXPECT_EQ(log.find("ERR ", "signaling: " + reports.errors[0]), 1);
    // Searches the whole log and not just the signaling lines, because the key must not turn up in
    // any of them.
    for (const auto& line : log.texts())
        EXPECT_EQ(line.find("qzkeyq"), std::string::npos) << line;
    EXPECT_EQ(reports.errors[0].find("qzkeyq"), std::string::npos);
    EXPECT_FALSE(client.isRegistered());

    // A second watch sees only what is logged from here on, which keeps the lines of the failed
    // connect out of the comparison.
    LogWatch after;
    client.send("OFFER", "x", nlohmann::json::object());
    EXPECT_EQ(after.texts("signaling: "),
              std::vector<std::string>{"signaling: dropping OFFER to x (socket not open)"});
    client.disconnect();
    EXPECT_EQ(reports.kinds().size(), 1u);
}

// Against a real PeerJS server (npm "peer") on loopback.
class SignalingServer : public ::testing::Test
{
protected:
    // Differs from the built-in key and is unlikely to occur in other text, so the log can be
    // searched for it.
    static constexpr const char* key = "tkzqwv";

    // One server process serves the whole suite, as starting one per test would be slow. Its
    // events therefore pile up across tests, which is why tests use fresh ids and take a mark()
    // before the part they examine.
    static void SetUpTestSuite()
    {
        test::PeerServerOptions options;
        options.key = key;
        server = new PeerServerProcess(options);
    }
    static void TearDownTestSuite()
    {
        delete server;
        server = nullptr;
    }

    // Hides the free function of the same name, hence the qualified call, and fills in this
    // suite's key.
    static SignalingClient::Options optionsFor(const std::string& id)
    {
        return lumbrane::optionsFor(*server, id, key);
    }

    // The order of these members matters: reports is built from client, and is destroyed first so
    // that its disconnect() still finds the client alive.
    SignalingClient client;
    Reports reports{client};
    const std::string id = freshId();

    static PeerServerProcess* server;
};

PeerServerProcess* SignalingServer::server = nullptr;

TEST_F(SignalingServer, RegistersWithTheQueryTheServerExpects)
{
    // The second id contains a space, "&", "=", "/" and a two-byte UTF-8 letter, which reach the
    // server intact only if they are escaped in the URL.
    const std::string ids[] = {freshId(), "lumbrane-a b&c=d/\xC3\xA9"};
    for (const auto& peer : ids)
    {
        SCOPED_TRACE(peer);
        SignalingClient fresh;
        Reports freshReports(fresh);
        LogWatch log;
        // Taken before connecting, so that the search for the "connect" event covers this attempt
        // and leaves out older ones.
        const size_t mark = server->mark();
        fresh.connect(optionsFor(peer));
        ASSERT_TRUE(freshReports.waitForCount("open", 1));
        EXPECT_TRUE(fresh.isRegistered());
        EXPECT_EQ(fresh.peerId, peer);

        const auto seen = server->waitForEvent(PeerServerProcess::isEvent("connect", peer), 2s, mark);
        ASSERT_TRUE(seen) << "the server registered no client under this exact id";
        // The encoded id goes into a regular expression, so its ".", "%" and "+" are escaped
        // first: "$&" stands for the matched character, and "%20" becomes "\%20". The token is
        // random, so only its length and alphabet are checked.
        const std::regex query("/peerjs\\?key=tkzqwv&id=" +
                               std::regex_replace(percentEncode(peer), std::regex(R"([.%+])"), R"(\$&)") +
                               "&token=[0-9a-z]{16}&version=1\\.5\\.4");
        EXPECT_TRUE(std::regex_match(seen->data["url"].get<std::string>(), query)) << seen->data;

        const auto lines = log.texts("signaling: ");
        ASSERT_EQ(lines.size(), 3u);
        // The address is logged without the key, id and token parameters; the id appears
        // separately after "as".
        EXPECT_EQ(lines[0], "signaling: connecting to " + server->url() + " as " + peer);
        EXPECT_EQ(lines[1], "signaling: websocket open, waiting for OPEN registration");
        EXPECT_EQ(lines[2], "signaling: registered with broker (OPEN)");
        for (const auto& line : log.texts())
            EXPECT_EQ(line.find(key), std::string::npos) << line;
    }
}

TEST_F(SignalingServer, RelaysAnOfferWithTheSenderStamped)
{
    SignalingClient alice, bob;
    Reports aliceReports(alice), bobReports(bob);
    const std::string aliceId = freshId(), bobId = freshId();
    ASSERT_TRUE(connectAndRegister(alice, aliceReports, optionsFor(aliceId)));
    ASSERT_TRUE(connectAndRegister(bob, bobReports, optionsFor(bobId)));

    const size_t mark = server->mark();
    // The line breaks and the non-ASCII name show that the payload survives being serialised,
    // relayed and parsed again.
    const nlohmann::json payload = {{"sdp", {{"type", "offer"}, {"sdp", "v=0\r\n"}}},
                                    {"type", "media"},
                                    {"connectionId", "mc_0123456789abcdef"},
                                    {"name", "Gr\xC3\xBC\xC3\x9F"}};
    alice.send("OFFER", bobId, payload);
    ASSERT_TRUE(bobReports.waitForCount("message", 1));
    const nlohmann::json expected = {
        {"type", "OFFER"}, {"src", aliceId}, {"dst", bobId}, {"payload", payload}};
    EXPECT_EQ(bobReports.messages[0], expected);

    // The server's own report of the frame may come after the relayed message.
    ASSERT_TRUE(server->waitForEvent(PeerServerProcess::isEvent("frame", aliceId), std::chrono::seconds(5), mark));
    const auto frames = server->framesFrom(aliceId, mark);
    ASSERT_EQ(frames.size(), 1u);
    // nlohmann::json writes object keys in alphabetical order, which makes the exact text
    // predictable. The frame has no "src": the server adds it on the way, as the message Bob
    // received shows.
    EXPECT_EQ(frames[0].data["text"],
              R"({"dst":")" + bobId + R"(","payload":)" + payload.dump() + R"(,"type":"OFFER"})");
    EXPECT_TRUE(aliceReports.kinds() == std::vector<std::string>{"open"});
}

TEST_F(SignalingServer, PayloadThatCannotBeSerialisedIsReportedAndNotSent)
{
    ASSERT_TRUE(connectAndRegister(client, reports, optionsFor(id)));
    const size_t mark = server->mark();
    LogWatch log;

    // The byte 0xFF cannot occur in UTF-8, so nlohmann::json throws when it serialises the
    // payload. The client turns that into an "error" before send() returns and stays registered.
    client.send("ANSWER", freshId(), {{"sdp", "bad \xFF utf-8"}});
    ASSERT_EQ(reports.errors.size(), 1u);
    EXPECT_GE(log.find("ERR ", "signaling: send failed: " + reports.errors[0]), 0);
    EXPECT_TRUE(client.isRegistered());
    // That nothing was sent cannot be awaited, so this allows time for an unwanted frame to show
    // up at the server.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(server->framesFrom(id, mark).empty());
}

TEST_F(SignalingServer, BrokerRefusalIsReportedThenTheClose)
{
    // The fixture's client holds the id for the whole test. That makes the "taken id" case fail,
    // and the final check shows that the holder is not disturbed by it.
    ASSERT_TRUE(connectAndRegister(client, reports, optionsFor(id)));

    struct Case
    {
        const char* name;
        std::string id;
        std::string key;
        std::string error;
    };
    const Case cases[] = {{"taken id", id, key, "ID is taken"},
                          {"wrong key", freshId(), "wrongk", "Invalid key provided"}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        SignalingClient refused;
        Reports refusedReports(refused);
        LogWatch log;
        auto options = optionsFor(c.id);
        options.key = c.key;
        refused.connect(options);
        ASSERT_TRUE(refusedReports.waitForCount("closed", 1));
        std::this_thread::sleep_for(200ms);
        // The exact list rules out a second "error" from the closing socket and an "open" before
        // the refusal.
        EXPECT_EQ(refusedReports.kinds(), (std::vector<std::string>{"error", "closed"}));
        EXPECT_EQ(refusedReports.errors, std::vector<std::string>{c.error});
        EXPECT_GE(log.find("ERR ", "signaling: broker ERROR: " + c.error), 0);
        EXPECT_FALSE(refused.isRegistered());
    }
    EXPECT_TRUE(client.isRegistered());
}

TEST_F(SignalingServer, RefusedPortReportsErrorThenClosedOnce)
{
    auto options = optionsFor(id);
    // Nothing listens on this port, so the connection fails before any broker is reached.
    options.url = "ws://127.0.0.1:" + std::to_string(test::freeLoopbackPort()) + "/peerjs";
    client.connect(options);
    ASSERT_TRUE(reports.waitForCount("closed", 1, 10s));
    std::this_thread::sleep_for(300ms);
    const auto kinds = reports.kinds();
    ASSERT_FALSE(kinds.empty());
    // The number of errors is left open. What is fixed is that an error comes first, and that
    // "closed" comes once and last.
    EXPECT_EQ(kinds.front(), "error");
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "closed"), 1);
    EXPECT_EQ(kinds.back(), "closed");
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "open"), 0);
}

TEST_F(SignalingServer, DisconnectIsPromptAndSilent)
{
    ASSERT_TRUE(connectAndRegister(client, reports, optionsFor(id)));
    const size_t mark = server->mark();

    const auto before = Clock::now();
    client.disconnect();
    EXPECT_LT(Clock::now() - before, 2s);
    EXPECT_FALSE(client.isRegistered());
    EXPECT_TRUE(server->waitForEvent(PeerServerProcess::isEvent("close", id), 5s, mark));
    std::this_thread::sleep_for(200ms);
    // A disconnect asked for by the owner is not reported back: there is no "closed", though the
    // server does see the socket close.
    EXPECT_EQ(reports.kinds(), std::vector<std::string>{"open"});
}

TEST_F(SignalingServer, DisconnectRacingRegistrationAndSendsReportsNothingAfter)
{
    std::atomic<bool> run{true};
    std::thread sender([&] {
        // The bound ends the thread even if run were never cleared; with a pause of at least 100
        // microseconds per turn it lasts ten seconds or more.
        for (int i = 0; i < 100000 && run; ++i)
        {
            client.send("CANDIDATE", "lmveltor-nobody", {{"candidate", i}});
            std::this_thread::sleep_for(100us);
        }
    });
    size_t reportedAtLastDisconnect = 0;
    for (int round = 0; round < 20; ++round)
    {
        client.connect(optionsFor(freshId()));
        // Waits from 0 to 9 milliseconds, each twice, so that the disconnect falls before, during
        // and after registration.
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 10));
        client.disconnect();
        // Events up to this point are allowed. The comparison after the pause shows that none
        // arrived once the last disconnect() had returned.
        reportedAtLastDisconnect = reports.kinds().size();
        EXPECT_FALSE(client.isRegistered());
    }
    run = false;
    sender.join();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(reports.kinds().size(), reportedAtLastDisconnect);
    // "message" is allowed because the broker may answer candidates sent to an absent peer; an
    // "error" or "closed" would mean that a deliberate disconnect had been reported as a fault.
    for (const auto& kind : reports.kinds())
        EXPECT_TRUE(kind == "open" || kind == "message") << kind;
}

TEST_F(SignalingServer, ClientDestroyedWhileRegisteringIsNeverCalledAgain)
{
    // Each callback holds its own share of the counter, so a call that came too late would still
    // write to live memory and show up as a wrong count instead of a crash.
    auto calls = std::make_shared<std::atomic<int>>(0);
    int callsAtLastDestruction = 0;
    for (int round = 0; round < 20; ++round)
    {
        // Reports is not used here, as its destructor would call disconnect(). This test depends
        // on the client's own destructor to stop the callbacks.
        auto racer = std::make_unique<SignalingClient>();
        racer->onOpen = [calls] { ++*calls; };
        racer->onMessage = [calls](const nlohmann::json&) { ++*calls; };
        racer->onError = [calls](const std::string&) { ++*calls; };
        racer->onClosed = [calls] { ++*calls; };
        racer->connect(optionsFor(freshId()));
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 10));
        racer.reset();
        callsAtLastDestruction = *calls;
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(*calls, callsAtLastDestruction);
}

TEST(SignalingServerAlone, LostServerIsReportedClosedOnce)
{
    // Has a server of its own because it kills it, which would break the shared one for other
    // tests.
    PeerServerProcess server;
    SignalingClient client;
    Reports reports(client);
    // rejoinFor keeps its default, and with that the loss is expected to end in "closed" without a
    // search for the server.
    ASSERT_TRUE(connectAndRegister(client, reports, optionsFor(server, freshId())));

    server.kill();
    ASSERT_TRUE(reports.waitForCount("closed", 1, 10s));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(reports.count("closed"), 1u);
    EXPECT_FALSE(client.isRegistered());
    LogWatch log;
    client.send("ANSWER", "x", nlohmann::json::object());
    EXPECT_EQ(log.texts("signaling: "),
              std::vector<std::string>{"signaling: dropping ANSWER to x (socket not open)"});
}

TEST(SignalingServerAlone, ALostServerIsSoughtForABoundedTimeThenReportedClosedOnce)
{
    PeerServerProcess server;
    SignalingClient client;
    Reports reports(client);
    auto options = optionsFor(server, freshId());
    // Sets how long the client looks for the lost server. The limits of 1000 and 3000 milliseconds
    // below leave room for the spacing of the attempts and for a slow machine.
    options.rejoinFor = 1500ms;
    ASSERT_TRUE(connectAndRegister(client, reports, options));

    LogWatch log;
    server.kill();
    ASSERT_TRUE(reports.waitForCount("away", 1, 10s));
    const auto awayAt = Clock::now();
    ASSERT_TRUE(reports.waitForCount("closed", 1, 10s));
    const auto searched = Clock::now() - awayAt;
    EXPECT_GE(searched, 1000ms);
    EXPECT_LE(searched, 3000ms);
    std::this_thread::sleep_for(300ms);
    // The socket errors of the loss and of each attempt are no news to the owner.
    EXPECT_EQ(reports.kinds(), (std::vector<std::string>{"open", "away", "closed"}));
    EXPECT_FALSE(client.isRegistered());
    EXPECT_FALSE(client.isAway());
    EXPECT_FALSE(log.texts("signaling: registering again as " + client.peerId).empty());
}

// A server restarted on its port has forgotten every registration: ours comes back with a
// fresh "OPEN" once the attempts refused meanwhile are over.
TEST(SignalingServerAlone, AServerRestartedOnItsPortTakesTheRegistrationAgain)
{
    auto first = std::make_unique<PeerServerProcess>();
    const int port = first->port();
    SignalingClient client;
    Reports reports(client);
    auto options = optionsFor(*first, freshId());
    // Must outlast the one-second pause and the start of the second server, or the client would
    // give up with "closed" first.
    options.rejoinFor = 20s;
    ASSERT_TRUE(connectAndRegister(client, reports, options));

    LogWatch log;
    first->kill();
    ASSERT_TRUE(reports.waitForCount("away", 1, 10s));
    // Keeps the port dead for a while, so that some attempts are refused. The check for at least
    // two "registering again" lines below relies on this.
    std::this_thread::sleep_for(1s);
    // Started directly so that it can be given the port of the first server, which is where the
    // client keeps trying.
    test::ChildProcess second({"node", std::string(LUMBRANE_TOOLS_DIR) + "/peer-server.js", "--port",
                               std::to_string(port)});
    // The first line on standard output is taken as the sign that the server is up.
    ASSERT_TRUE(second.waitForLine(
        [](const test::ChildProcess::Line& line) { return line.stream == test::ChildProcess::Stream::out; }, 15s));
    ASSERT_TRUE(reports.waitForCount("open", 2, 15s));
    EXPECT_TRUE(client.isRegistered());
    EXPECT_GE(log.find("info", "signaling: registered with broker (OPEN)"), 0);
    EXPECT_GE(log.texts("signaling: registering again as " + client.peerId).size(), 2u);
    EXPECT_EQ(reports.kinds(), (std::vector<std::string>{"open", "away", "open"}));
}

// Passes TCP between its clients and one server port. cutClients() closes the clients' side
// only: the server keeps their sockets open, as after a network fault it cannot see.
class HalfOpenRelay
{
public:
    explicit HalfOpenRelay(int serverPort) : serverPort_(serverPort)
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // The port is left at 0, so the system picks a free one; getsockname() then reads it back
        // for port().
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener_, 8) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            throw std::runtime_error("relay: cannot listen");
        port_ = ntohs(address.sin_port);
        // Started last, once the listener and port are set, because the thread uses the listener
        // at once.
        thread_ = std::thread([this] { run(); });
    }
    ~HalfOpenRelay()
    {
        // The thread is stopped and joined before the sockets are closed, so that it cannot poll
        // or use a closed descriptor. It notices the flag within about 20 milliseconds when idle.
        stop_ = true;
        thread_.join();
        for (const auto& pair : pairs_)
        {
            if (pair.client >= 0)
                ::close(pair.client);
            ::close(pair.server);
        }
        ::close(listener_);
    }

    int port() const { return port_; }
    // Only leaves a request for the relay thread, so the sockets may still be open when this
    // returns; callers wait for the client to notice.
    void cutClients() { cut_ = true; }

private:
    struct Pair
    {
        // Is -1 once this side has been closed. The server side stays open until the relay is
        // destroyed, which is what makes the connection half open.
        int client;
        int server;
    };

    // One thread moves every byte; a cut takes effect at its next turn.
    void run()
    {
        char buffer[65536];
        while (!stop_)
        {
            // Reads and clears the request in one step, so one call cuts once and connections made
            // afterwards are left alone.
            if (cut_.exchange(false))
                for (auto& pair : pairs_)
                    if (pair.client >= 0)
                    {
                        ::close(pair.client);
                        pair.client = -1;
                    }
            // Entry 0 is the listener. owner runs parallel to polled and names the pair each
            // socket belongs to; its own entry 0 is just a filler that keeps the indices aligned.
            std::vector<pollfd> polled{{listener_, POLLIN, 0}};
            std::vector<size_t> owner{0};
            // Cut pairs are skipped but not erased: the destructor still has to close their server
            // sockets.
            for (size_t p = 0; p < pairs_.size(); ++p)
                if (pairs_[p].client >= 0)
                {
                    polled.insert(polled.end(), {{pairs_[p].client, POLLIN, 0}, {pairs_[p].server, POLLIN, 0}});
                    owner.insert(owner.end(), {p, p});
                }
            // The timeout of 20 milliseconds brings the loop round to check stop_ and cut_ even
            // when no data flows.
            if (::poll(polled.data(), polled.size(), 20) <= 0)
                continue;
            // accept() appends to pairs_ and may move its elements. The indices in owner remain
            // right, and the reference below is taken only afterwards.
            if (polled[0].revents & POLLIN)
                accept();
            for (size_t i = 1; i < polled.size(); ++i)
            {
                if (!(polled[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                auto& pair = pairs_[owner[i]];
                // Both sockets of a pair can be ready in one turn. If the first one closed the
                // client side, the second must be skipped, as its target is gone.
                if (pair.client < 0)
                    continue;
                const bool fromClient = polled[i].fd == pair.client;
                const ssize_t n = ::recv(polled[i].fd, buffer, sizeof buffer, 0);
                // An end or error on either side closes the client's socket, so a client also
                // notices when the server goes away.
                if (n <= 0)
                {
                    ::close(pair.client);
                    pair.client = -1;
                    continue;
                }
                ::send(fromClient ? pair.server : pair.client, buffer, static_cast<size_t>(n), MSG_NOSIGNAL);
            }
        }
    }

    void accept()
    {
        const int client = ::accept(listener_, nullptr, nullptr);
        if (client < 0)
            return;
        const int server = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(serverPort_));
        // If the server cannot be reached, the client that was just accepted is dropped again, and
        // it sees its connection close.
        if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        {
            ::close(client);
            ::close(server);
            return;
        }
        pairs_.push_back({client, server});
    }

    int serverPort_;
    int listener_ = -1;
    int port_ = 0;
    // Both flags are written by the test's thread and read by the relay's, hence the atomics.
    std::atomic<bool> stop_{false};
    std::atomic<bool> cut_{false};
    std::vector<Pair> pairs_;  // the relay thread's own
    std::thread thread_;
};

// The server still holds the registration of a socket we lost: the same token takes it back
// without an "OPEN" (another token would get "ID-TAKEN"), signals sent meanwhile go out, and
// the owner hears "away", then "open", and no error.
TEST_F(SignalingServer, ALostSocketTakesBackTheRegistrationTheServerStillHolds)
{
    HalfOpenRelay relay(server->port());
    // Connects to the server directly, not through the relay, so the cut leaves it registered to
    // receive the held signal.
    SignalingClient other;
    Reports otherReports(other);
    ASSERT_TRUE(connectAndRegister(other, otherReports, optionsFor(freshId())));
    auto options = optionsFor(id);
    options.url = "ws://127.0.0.1:" + std::to_string(relay.port()) + "/peerjs";
    options.rejoinFor = 20s;
    ASSERT_TRUE(connectAndRegister(client, reports, options));

    LogWatch log;
    relay.cutClients();
    ASSERT_TRUE(reports.waitForCount("away", 1, 10s));
    EXPECT_TRUE(client.isAway());
    // Sent while there is no socket. Since the client is away and still searching, the signal is
    // kept instead of being dropped with a warning.
    client.send("OFFER", other.peerId, {{"connectionId", "dc_heldwhileaway0"}});
    ASSERT_TRUE(reports.waitForCount("open", 2, 10s));
    EXPECT_TRUE(client.isRegistered());
    EXPECT_FALSE(client.isAway());
    EXPECT_GE(log.find("info", "signaling: the server gave our registration back (same id and token)"), 0);
    // The owner hears "open" in both cases, so the log has to tell them apart: without this line
    // the old registration was resumed and not made anew.
    EXPECT_EQ(log.find("info", "signaling: registered with broker (OPEN)"), -1);

    ASSERT_TRUE(otherReports.waitForCount("message", 1));
    EXPECT_EQ(otherReports.messages[0]["src"], id);
    EXPECT_EQ(otherReports.messages[0]["payload"]["connectionId"], "dc_heldwhileaway0");
    // An answer that arrives shows that the server now routes the id to the new socket and no
    // longer to the dead one.
    other.send("ANSWER", id, {{"connectionId", "dc_heldwhileaway0"}});
    ASSERT_TRUE(reports.waitForCount("message", 1));
    EXPECT_EQ(reports.messages[0]["type"], "ANSWER");

    // Meanwhile the id is still refused to anybody else.
    rtc::WebSocket squatter;
    std::atomic<bool> refused{false};
    squatter.onMessage([&](rtc::message_variant message) {
        if (const auto* text = std::get_if<std::string>(&message); text && text->find("ID-TAKEN") != std::string::npos)
            refused = true;
    });
    // Same key and id but a different token, which is the one thing that tells this socket from
    // the rightful owner.
    squatter.open(buildSignalingUrl(server->url(), key, id, randomId(16)));
    EXPECT_TRUE(test::waitUntil([&] { return refused.load(); }));
    // The callback refers to refused, which is declared after squatter and so destroyed before it;
    // the callback must be gone by then.
    squatter.resetCallbacks();

    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(reports.kinds(), (std::vector<std::string>{"open", "away", "open", "message"}));
}

TEST(SignalingServerAlone, HeartbeatEveryFiveSecondsFromOpenAndNoneBefore)
{
    test::PeerServerOptions serverOptions;
    // Delays the "OPEN" so that a heartbeat timed from connect() would stand out: it would come
    // about 3.5 seconds after "open", below the lower limit of 4.5.
    serverOptions.openDelay = 1500ms;
    PeerServerProcess server(serverOptions);
    SignalingClient client;
    Reports reports(client);
    const auto options = optionsFor(server, freshId());
    const auto connectedAt = Clock::now();
    client.connect(options);
    ASSERT_TRUE(reports.waitForCount("open", 1));
    EXPECT_GE(reports.openedAt - connectedAt, 1400ms);

    int framesSeen = 0;
    const auto isFrame = PeerServerProcess::isEvent("frame", options.id);
    const auto second = [&](const nlohmann::json& event) {
        // Frames of this client alone are counted, as the counter is reached only when isFrame
        // holds. The wait ends at the second one, due about ten seconds after "open".
        return isFrame(event) && ++framesSeen == 2;
    };
    ASSERT_TRUE(server.waitForEvent(second, 13s));
    const auto frames = server.framesFrom(options.id);
    // Exactly two frames since the server started also means that none was sent before the
    // registration.
    ASSERT_EQ(frames.size(), 2u);
    for (const auto& frame : frames)
        EXPECT_EQ(frame.data["text"], SignalingClient::heartbeatText);
    const auto first = frames[0].at - reports.openedAt;
    const auto gap = frames[1].at - frames[0].at;
    EXPECT_GT(first, 4500ms);
    EXPECT_LT(first, 7000ms);
    EXPECT_GT(gap, 4500ms);
    EXPECT_LT(gap, 7000ms);
}

class SignalingTls : public ::testing::Test
{
protected:
    // Holds the generated certificate. As a fixture member it outlives the server, which is local
    // to the test.
    test::TempDir dir;
};

TEST_F(SignalingTls, VerificationRefusesASelfSignedServerAndInsecureAcceptsIt)
{
    test::PeerServerOptions serverOptions;
    // No authority vouches for a self-signed certificate, so a verifying client must refuse it
    // during the TLS handshake.
    serverOptions.tls = test::makeSelfSignedCert(dir.path());
    PeerServerProcess server(serverOptions);
    ASSERT_EQ(server.url().rfind("wss://127.0.0.1:", 0), 0u);

    for (bool insecure : {false, true})
    {
        SCOPED_TRACE(insecure ? "insecure" : "verifying");
        SignalingClient client;
        Reports reports(client);
        LogWatch log;
        auto options = optionsFor(server, freshId());
        options.insecure = insecure;
        client.connect(options);

        const std::string warning = "TLS certificate verification DISABLED (troubleshooting mode)";
        const std::string connecting = "signaling: connecting to " + server.url() + " as " + options.id;
        if (insecure)
        {
            ASSERT_TRUE(reports.waitForCount("open", 1));
            const int warned = log.find("WARN", warning);
            ASSERT_GE(warned, 0);
            // The warning has to come directly before the "connecting" line, so that a log shows
            // the lowered protection ahead of the connection it applies to.
            EXPECT_EQ(log.find("info", connecting), warned + 1);
        }
        else
        {
            // The refusal appears as at least one "error" and then "closed", with no "open" and no
            // warning about disabled verification.
            ASSERT_TRUE(reports.waitForCount("closed", 1, 10s));
            EXPECT_EQ(reports.count("open"), 0u);
            EXPECT_GE(reports.count("error"), 1u);
            EXPECT_LT(log.find("WARN", warning), 0);
            EXPECT_GE(log.find("info", connecting), 0);
        }
    }
}

}  // namespace
}  // namespace lumbrane
