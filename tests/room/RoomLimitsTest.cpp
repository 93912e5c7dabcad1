#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/RandomId.h"
#include "net/support/LogWatch.h"
#include "room/RoomClient.h"
#include "room/RoomHost.h"
#include "room/support/RoomMember.h"
#include "room/support/RoomRecorder.h"
#include "room/support/RoomServerSuite.h"
#include "support/WaitUntil.h"

// The limits both rooms keep, one set of cases for each: at most 16 outgoing calls, at most
// 8 answered ones. Members are our own parts joining a room of our host; the room under test
// is that host, or a client of ours in it.

namespace lumbrane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::EventLog;
using test::LogWatch;
using test::RoomMember;
using test::RoomRecorder;
using test::waitUntil;

RoomOptions roomOptions(const std::string& url, const std::string& code, const std::string& nickname, bool listen)
{
    RoomOptions o;
    o.serverUrl = url;
    o.key = "peerjs";
    o.roomCode = code;
    o.nickname = nickname;
    o.streamName = nickname + "'s mix";
    o.listen = listen;
    return o;
}

// The host is the room under test.
struct HostUnderTest
{
    // A member that leaves frees a place but calls nobody: only a data link opening or a
    // "peer-info" updates the host's calls.
    static constexpr bool leaveIsAnUpdate = false;
    // Calls the room answers before the members call.
    static constexpr int otherAnswers = 0;

    bool start(const std::string& url, bool listen)
    {
        recorder.attach(host);
        host.create(roomOptions(url, code, "Hana", listen));
        return waitUntil([&] { return host.status.load() == 2; });
    }
    RoomHost& room() { return host; }
    std::string hostId() const { return "lumbrane-" + code; }
    // Offers from the room under test reach a member with this "src".
    bool isRoom(const std::string& src) const { return src == hostId(); }

    const std::string code = "t" + randomId(6) + "-limits";
    RoomRecorder recorder;
    RoomHost host;
};

// A client of our host is the room under test.
struct ClientUnderTest
{
    // Every member leaving brings a member list, and the client works out its calls anew.
    static constexpr bool leaveIsAnUpdate = true;
    // The host calls the listening client too, and that call is answered first.
    static constexpr int otherAnswers = 1;

    bool start(const std::string& url, bool listen)
    {
        recorder.attach(client);
        host.create(roomOptions(url, code, "Hana", false));
        if (!waitUntil([&] { return host.status.load() == 2; }))
            return false;
        client.join(roomOptions(url, code, "Cleo", listen));
        if (!waitUntil([&] { return client.status.load() == 2; }))
            return false;
        return !listen || !recorder.waitKind("started", 1, 15s).empty();
    }
    RoomClient& room() { return client; }
    std::string hostId() const { return "lumbrane-" + code; }
    bool isRoom(const std::string& src) const { return src != hostId(); }

    const std::string code = "t" + randomId(6) + "-limits";
    RoomRecorder recorder;
    RoomHost host;
    RoomClient client;
};

template <typename Under>
class RoomLimits : public test::RoomServerSuite
{
protected:
    std::unique_ptr<RoomMember> joinedMember(const std::string& nickname)
    {
        auto member = std::make_unique<RoomMember>(server->url(), under.hostId(), RoomMember::Options{});
        if (!member->registered() || !member->join())
            return nullptr;
        member->greet(nickname, true);
        return member;
    }

    // The calls that the room under test placed to `member`.
    std::vector<json> roomOffers(const RoomMember& member) const
    {
        return member.events.matching(
            [&](const json& e) { return EventLog::kind("offer")(e) && under.isRoom(e.value("src", "")); });
    }
    bool waitRoomOffers(const RoomMember& member, size_t count, std::chrono::milliseconds timeout = 15s) const
    {
        return waitUntil([&] { return roomOffers(member).size() >= count; }, timeout);
    }
    bool waitListeners(int count) { return waitUntil([&] { return under.room().listenerCount.load() == count; }); }

    // The room's peer id, as its calls to a member name it.
    std::string roomId(const RoomMember& member) const
    {
        const auto offers = roomOffers(member);
        return offers.empty() ? std::string() : offers.front().value("src", "");
    }

    Under under;
};

using Rooms = ::testing::Types<HostUnderTest, ClientUnderTest>;
TYPED_TEST_SUITE(RoomLimits, Rooms);

// Listeners beyond the limit wait for a later update that finds room. Calls that are never
// answered still hold their places.
TYPED_TEST(RoomLimits, CallsAtMostSixteenListeners)
{
    ASSERT_TRUE(this->under.start(this->server->url(), false));
    const int limit = static_cast<int>(RoomOptions{}.maxListeners);
    std::vector<std::unique_ptr<RoomMember>> members;
    for (int i = 0; i <= limit; ++i)
    {
        members.push_back(this->joinedMember("m" + std::to_string(i)));
        ASSERT_TRUE(members.back()) << i;
        if (i < limit)
            ASSERT_TRUE(this->waitRoomOffers(*members.back(), 1)) << i;
    }
    ASSERT_TRUE(this->waitListeners(limit));
    RoomMember& waiting = *members.back();
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(this->roomOffers(waiting).empty());

    const size_t mark = this->under.recorder.events.mark();
    members.front()->leaveLinks();
    if (!TypeParam::leaveIsAnUpdate)
    {
        ASSERT_EQ(this->under.recorder.events
                      .waitFor([&](const json& e) { return e["kind"] == "listeners" && e["count"] == limit - 1; },
                               1, 15s, mark)
                      .size(),
                  1u);
        std::this_thread::sleep_for(300ms);
        EXPECT_TRUE(this->roomOffers(waiting).empty());
        members[1]->greet("Bo", true);
    }
    EXPECT_TRUE(this->waitRoomOffers(waiting, 1));
    EXPECT_TRUE(this->waitListeners(limit));
    // A member that was already called is not called twice.
    EXPECT_EQ(this->roomOffers(*members[1]).size(), 1u);
}

// With eight answered calls a ninth is ignored (no answer, nothing reported); once one of the
// eight hangs up, the next call is answered.
TYPED_TEST(RoomLimits, AnswersAtMostEightCalls)
{
    LogWatch watch;
    ASSERT_TRUE(this->under.start(this->server->url(), true));
    const size_t limit = RoomOptions{}.maxReceiveStreams;
    const size_t callers = limit - TypeParam::otherAnswers;
    std::vector<std::unique_ptr<RoomMember>> members;
    for (size_t i = 0; i <= callers; ++i)
    {
        members.push_back(this->joinedMember("Caller " + std::to_string(i)));
        ASSERT_TRUE(members.back()) << i;
    }
    ASSERT_TRUE(this->waitRoomOffers(*members.front(), 1));
    const std::string roomId = this->roomId(*members.front());
    for (size_t i = 0; i < callers; ++i)
        members[i]->callPeer(roomId, {{"name", "Voice " + std::to_string(i)}});
    auto& recorder = this->under.recorder;
    ASSERT_EQ(recorder.waitKind("started", limit, 30s).size(), limit);

    RoomMember& last = *members.back();
    last.callPeer(roomId, {{"name", "Last"}});
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(recorder.ofKind("started").size(), limit);
    // Only the answered calls got answers (the rooms' own calls to the members go unanswered).
    const auto answers = [&] {
        size_t n = 0;
        for (const auto& text : watch.texts("media["))
            n += text.find("]: got ANSWER") != std::string::npos;
        return n;
    };
    EXPECT_EQ(answers(), limit);

    // A hang-up ends its stream; the last caller then gets through.
    const size_t mark = recorder.events.mark();
    members.front()->stopCallingHost();
    ASSERT_EQ(recorder.waitKind("ended", 1, 30s, mark).size(), 1u);
    last.callPeer(roomId, {{"name", "Last"}});
    const auto next = recorder.waitKind("started", 1, 30s, mark);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0]["info"], json({{"name", "Last"}}));
}

}  // namespace
}  // namespace lumbrane
