#include <gtest/gtest.h>

#include "net/DataLink.h"
#include "net/MediaLink.h"
#include "net/ReceiveLink.h"
#include "net/support/LinkWiring.h"
#include "rtc/support/SdpFixtures.hpp"
#include "support/LogWatch.h"

namespace lumbrane {
namespace {

using nlohmann::json;
using test::LogWatch;

using rtc::impl::test::sdpFixture;

// The three kinds of link, each able to say whether a broker message is its own.
struct Links
{
    DataLink data;
    MediaLink media;
    ReceiveLink receive;

    Links(const std::string& connectionId, const std::string& peerId)
    {
        data.connectionId = media.connectionId = receive.connectionId = connectionId;
        data.peerId = media.peerId = receive.peerId = peerId;
    }
};

TEST(LinkRouting, MatchesOnlyItsConnectionFromItsPeer)
{
    struct Case
    {
        const char* name;
        json message;
        bool matches;
    };
    const Case cases[] = {
        {"own connection from own peer",
         {{"type", "ANSWER"}, {"src", "listener"}, {"payload", {{"connectionId", "mc_abc"}}}}, true},
        {"another peer naming our connection",
         {{"type", "ANSWER"}, {"src", "intruder"}, {"payload", {{"connectionId", "mc_abc"}}}}, false},
        {"no sender", {{"type", "CANDIDATE"}, {"payload", {{"connectionId", "mc_abc"}}}}, false},
        {"sender not a text", {{"src", 7}, {"payload", {{"connectionId", "mc_abc"}}}}, false},
        {"other connection", {{"src", "listener"}, {"payload", {{"connectionId", "mc_abd"}}}}, false},
        {"connection id not a text", {{"src", "listener"}, {"payload", {{"connectionId", 5}}}}, false},
        {"no connection id", {{"src", "listener"}, {"payload", json::object()}}, false},
        {"payload a text", {{"src", "listener"}, {"payload", "mc_abc"}}, false},
        {"payload null", {{"src", "listener"}, {"payload", nullptr}}, false},
        {"no payload", {{"src", "listener"}, {"connectionId", "mc_abc"}}, false},
        {"message an array", json::array({"mc_abc", "listener"}), false},
        {"message null", nullptr, false},
    };
    Links links("mc_abc", "listener");
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(links.data.matches(c.message), c.matches);
        EXPECT_EQ(links.media.matches(c.message), c.matches);
        EXPECT_EQ(links.receive.matches(c.message), c.matches);
    }

    // A link that does not know its peer yet follows nobody, not even a message without "src".
    Links unknown("mc_abc", "");
    for (const json& message : {json{{"payload", {{"connectionId", "mc_abc"}}}},
                                json{{"src", ""}, {"payload", {{"connectionId", "mc_abc"}}}}})
    {
        EXPECT_FALSE(unknown.data.matches(message));
        EXPECT_FALSE(unknown.media.matches(message));
        EXPECT_FALSE(unknown.receive.matches(message));
    }
}

// Bad signals leave a warn line and change nothing; types a link does not take are ignored.
TEST(LinkRouting, BadSignalsAreLoggedAndChangeNothing)
{
    struct Case
    {
        const char* name;
        json message;
        const char* warning;  // after "bad "; empty: nothing at all is logged
        bool receiveTakes;    // an incoming call takes no ANSWER
    };
    const json sdpGarbage = {{"sdp", {{"type", "answer"}, {"sdp", "v=0\r\nnot a session\r\n"}}}};
    const Case cases[] = {
        {"answer without sdp", {{"type", "ANSWER"}, {"payload", json::object()}}, "ANSWER signal: ", false},
        {"answer with sdp a number", {{"type", "ANSWER"}, {"payload", {{"sdp", {{"sdp", 5}}}}}}, "ANSWER signal: ",
         false},
        {"answer with refused sdp", {{"type", "ANSWER"}, {"payload", sdpGarbage}}, "ANSWER signal: ", false},
        {"answer with payload a text", {{"type", "ANSWER"}, {"payload", "sdp"}}, "ANSWER signal: ", false},
        {"candidate without candidate", {{"type", "CANDIDATE"}, {"payload", json::object()}}, "CANDIDATE signal: ",
         true},
        {"candidate line a number", {{"type", "CANDIDATE"}, {"payload", {{"candidate", {{"candidate", 5}}}}}},
         "CANDIDATE signal: ", true},
        {"candidate line garbage",
         {{"type", "CANDIDATE"}, {"payload", {{"candidate", {{"candidate", "not a candidate"}}}}}},
         "CANDIDATE signal: ", true},
        {"leave", {{"type", "LEAVE"}, {"payload", json::object()}}, "", true},
        {"type a number", {{"type", 3}, {"payload", json::object()}}, "", true},
        {"no type", {{"payload", json::object()}}, "", true},
    };

    DataLink data;
    data.open(nullptr, {test::loopbackRtcConfig(), "listener", "json"});
    MediaLink media;
    media.call(nullptr, {test::loopbackRtcConfig(), "listener"});
    ReceiveLink receive;
    ASSERT_TRUE(receive.answer(nullptr, {test::loopbackRtcConfig(), "caller", "mc_in", sdpFixture("media-offer")}));

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string warning = c.warning;
        struct Target
        {
            std::string prefix;
            std::function<void()> handle;
            bool takes;
        };
        const Target targets[] = {
            {"data[" + data.connectionId + "]: ", [&] { data.handleSignal(c.message); }, true},
            {"media[" + media.connectionId + "]: ", [&] { media.handleSignal(c.message); }, true},
            {"recv[mc_in]: ", [&] { receive.handleSignal(c.message); }, c.receiveTakes},
        };
        for (const auto& target : targets)
        {
            LogWatch log;
            target.handle();
            std::vector<std::string> warnings;
            for (const auto& entry : log.entries())
                if (entry.tag == "WARN" || entry.tag == "ERR ")
                    warnings.push_back(entry.text);
            if (warning.empty() || !target.takes)
            {
                EXPECT_TRUE(warnings.empty()) << target.prefix << warnings.front();
                EXPECT_EQ(log.find("info", target.prefix + "got ANSWER"), -1);
                continue;
            }
            ASSERT_EQ(warnings.size(), 1u) << target.prefix;
            EXPECT_EQ(warnings[0].rfind(target.prefix + "bad " + warning, 0), 0u) << warnings[0];
        }
    }
    EXPECT_FALSE(data.pc->remoteDescription());
    EXPECT_FALSE(media.pc->remoteDescription());

    // A closed link takes nothing and says nothing.
    media.close();
    receive.close();
    LogWatch log;
    media.handleSignal({{"type", "ANSWER"}, {"payload", json::object()}});
    receive.handleSignal({{"type", "CANDIDATE"}, {"payload", json::object()}});
    EXPECT_TRUE(log.entries().empty());
}

}  // namespace
}  // namespace lumbrane
