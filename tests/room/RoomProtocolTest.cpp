#include <gtest/gtest.h>

#include "room/RoomProtocol.h"

namespace lumbrane {

void PrintTo(const PresenceEntry& entry, std::ostream* out)
{
    *out << "{\"" << entry.name << "\", role " << static_cast<int>(entry.role) << ", listen " << entry.listen
         << ", self " << entry.isSelf << "}";
}

namespace {

using nlohmann::json;

// A JSON value and the exact text it stands for.
struct JsonTextCase
{
    const char* name;
    json value;
    const char* text;
};

RoomOptions customOptions()
{
    RoomOptions options;
    options.nickname = "Ana";
    options.streamName = "Bus 1";
    options.hostName = "Reaper";
    options.clientName = "Lumbrane Veltor 0.1.0";
    options.channels = 1;
    options.sampleRate = 44100;
    options.bitrate = 96000;
    options.mode = "ultra-low";
    options.frameMs = 5;
    options.listen = true;
    return options;
}

TEST(RoomProtocol, BuildersWriteExactTextWithKeysInOrder)
{
    const RoomOptions defaults;
    const JsonTextCase cases[] = {
        {"nickname", nicknameMessage("Ana"), R"({"name":"Ana","type":"nickname"})"},
        {"peer-info defaults", peerInfoMessage(defaults),
         R"({"binary":true,"client":"Lumbrane Veltor","host":"","listen":false,"peerType":"plugin","type":"peer-info"})"},
        {"peer-info custom", peerInfoMessage(customOptions()),
         R"({"binary":true,"client":"Lumbrane Veltor 0.1.0","host":"Reaper","listen":true,"peerType":"plugin",)"
         R"("type":"peer-info"})"},
        {"audio-stream-start defaults", streamStartMessage(defaults, "as_abc12345"),
         R"({"bitrate":256000,"channels":2,"codec":"opus","frameMs":20,"mode":"compatible","name":"DAW Audio",)"
         R"("sampleRate":48000,"streamId":"as_abc12345","type":"audio-stream-start"})"},
        {"audio-stream-start custom", streamStartMessage(customOptions(), "as_x"),
         R"({"bitrate":96000,"channels":1,"codec":"opus","frameMs":5,"mode":"ultra-low","name":"Bus 1",)"
         R"("sampleRate":44100,"streamId":"as_x","type":"audio-stream-start"})"},
        {"audio-stream-stop", streamStopMessage("as_abc12345"), R"({"streamId":"as_abc12345","type":"audio-stream-stop"})"},
        {"heartbeat-ack number", heartbeatAckMessage(1500.25), R"({"sentAt":1500.25,"type":"heartbeat-ack"})"},
        {"heartbeat-ack object", heartbeatAckMessage(json{{"t", 1}}), R"({"sentAt":{"t":1},"type":"heartbeat-ack"})"},
        {"stream information defaults", streamInfo(defaults, "as_abc12345"),
         R"({"channels":2,"frameMs":20,"mode":"compatible","name":"DAW Audio","sampleRate":48000,"streamId":"as_abc12345"})"},
        {"stream information custom", streamInfo(customOptions(), "as_x"),
         R"({"channels":1,"frameMs":5,"mode":"ultra-low","name":"Bus 1","sampleRate":44100,"streamId":"as_x"})"},
        {"host's own entry", pluginPeerMeta(true), R"({"binary":true,"listen":true,"type":"plugin"})"},
        {"peer meta entry", peerMetaEntry("browser", false, true), R"({"binary":true,"listen":false,"type":"browser"})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.value.dump(), c.text) << c.name;
}

TEST(RoomProtocol, ControlTypesAreExactlyTheThree)
{
    struct Case
    {
        const char* type;
        bool control;
    };
    const Case cases[] = {{"heartbeat-ack", true},  {"sync-heartbeat", true},      {"peer-list", true},
                          {"", false},              {"nickname", false},           {"peer-info", false},
                          {"audio-stream-start", false}, {"audio-stream-stop", false}, {"file-meta", false},
                          {"file-complete", false}, {"Peer-List", false},          {"peer-list ", false},
                          {"heartbeat", false}};
    for (const auto& c : cases)
        EXPECT_EQ(isControlMessageType(c.type), c.control) << '"' << c.type << '"';
}

TEST(RoomProtocol, WithSenderAddsOrReplacesFromAndLeavesTheOriginal)
{
    const json forged = {{"from", "lmveltor-forged"}, {"name", "Ana"}, {"type", "nickname"}};
    const auto relayed = withSender(forged, "lmveltor-real");
    EXPECT_EQ(relayed.dump(), R"({"from":"lmveltor-real","name":"Ana","type":"nickname"})");
    EXPECT_EQ(forged["from"], "lmveltor-forged");

    const json untyped = {{"x", 1}};
    EXPECT_EQ(withSender(untyped, "p").dump(), R"({"from":"p","x":1})");
    const json numericFrom = {{"from", 7}, {"type", "chat"}};
    EXPECT_EQ(withSender(numericFrom, "p").dump(), R"({"from":"p","type":"chat"})");
}

TEST(RoomProtocol, PeerMetaFromPeerInfoReadsLeniently)
{
    const JsonTextCase cases[] = {
        {"full plug-in", {{"binary", true}, {"listen", true}, {"peerType", "plugin"}, {"type", "peer-info"}},
         R"({"binary":true,"listen":true,"type":"plugin"})"},
        {"nothing but type", {{"type", "peer-info"}}, R"({"binary":false,"listen":false,"type":"browser"})"},
        {"wrong types", {{"binary", 1}, {"listen", "yes"}, {"peerType", 3}},
         R"({"binary":false,"listen":false,"type":"browser"})"},
        {"other program", {{"listen", true}, {"peerType", "web"}}, R"({"binary":false,"listen":true,"type":"web"})"},
        {"not an object", json::array({1, 2}), R"({"binary":false,"listen":false,"type":"browser"})"},
        {"null", json(), R"({"binary":false,"listen":false,"type":"browser"})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(peerMetaFromPeerInfo(c.value).dump(), c.text) << c.name;
}

TEST(RoomProtocol, ListeningAndBinaryRulesOfAnEntry)
{
    struct Case
    {
        const char* name;
        json entry;
        bool listening;
        bool refusesBinary;
    };
    const Case cases[] = {
        {"no entry", json(), true, false},
        {"entry not an object", "plugin", true, false},
        {"plug-in listening, binary", {{"binary", true}, {"listen", true}, {"type", "plugin"}}, true, false},
        {"plug-in not listening, no binary", {{"binary", false}, {"listen", false}, {"type", "plugin"}}, false, true},
        {"plug-in with flags missing", {{"type", "plugin"}}, false, true},
        {"plug-in with flags of other types", {{"binary", "true"}, {"listen", 1}, {"type", "plugin"}}, false, true},
        {"browser not listening", {{"binary", false}, {"listen", false}, {"type", "browser"}}, true, false},
        {"type missing", {{"listen", false}}, true, false},
        {"type of another type", {{"listen", false}, {"type", 2}}, true, false},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(countsAsListening(c.entry), c.listening) << c.name;
        EXPECT_EQ(refusesBinary(c.entry), c.refusesBinary) << c.name;
    }
}

TEST(RoomProtocol, HeartbeatAnswerEchoesSentAtOfAnyType)
{
    const JsonTextCase cases[] = {
        {"fraction", {{"sentAt", 1500.25}, {"type", "sync-heartbeat"}}, R"({"sentAt":1500.25,"type":"heartbeat-ack"})"},
        {"object", {{"sentAt", {{"a", {1, 2}}}}, {"type", "sync-heartbeat"}},
         R"({"sentAt":{"a":[1,2]},"type":"heartbeat-ack"})"},
        {"string", {{"sentAt", "t0"}, {"type", "sync-heartbeat"}}, R"({"sentAt":"t0","type":"heartbeat-ack"})"},
        {"null", {{"sentAt", nullptr}, {"type", "sync-heartbeat"}}, R"({"sentAt":null,"type":"heartbeat-ack"})"},
    };
    for (const auto& c : cases)
    {
        const auto answer = heartbeatAnswer(c.value);
        ASSERT_TRUE(answer) << c.name;
        EXPECT_EQ(answer->dump(), c.text) << c.name;
    }
    EXPECT_FALSE(heartbeatAnswer(json{{"type", "sync-heartbeat"}}));
    EXPECT_FALSE(heartbeatAnswer(json::array({"sentAt"})));
    EXPECT_FALSE(heartbeatAnswer(json("sentAt")));
}

TEST(RoomProtocol, PeerListWithNoMembersHoldsOnlyTheHostEntry)
{
    const auto list = peerListMessage({}, {}, "Hostess", "lumbrane-a-b-c", pluginPeerMeta(false));
    EXPECT_EQ(list.dump(), R"({"hostNickname":"Hostess","peerMeta":{"lumbrane-a-b-c":{"binary":true,"listen":false,)"
                           R"("type":"plugin"}},"peers":{},"type":"peer-list"})");
}

TEST(RoomProtocol, PeerListNormalisesStoredEntries)
{
    const std::map<std::string, std::string> nicknames = {{"p2", "Bo"}, {"p1", "Ana"}};
    const std::map<std::string, json> meta = {
        {"p1", {{"binary", true}, {"listen", true}, {"type", "plugin"}}},
        {"p2", {{"listen", "no"}, {"extra", 1}}},
        {"p3", "not an object"},
    };
    const auto list = peerListMessage(nicknames, meta, "H", "lumbrane-h", pluginPeerMeta(true));
    EXPECT_EQ(list.dump(), R"({"hostNickname":"H","peerMeta":{"lumbrane-h":{"binary":true,"listen":true,"type":"plugin"},)"
                           R"("p1":{"binary":true,"listen":true,"type":"plugin"},)"
                           R"("p2":{"binary":false,"listen":false,"type":"browser"}},)"
                           R"("peers":{"p1":"Ana","p2":"Bo"},"type":"peer-list"})");
}

TEST(RoomProtocol, ParsePeerListChoosesWhomToCall)
{
    using Ids = std::set<std::string>;
    const std::string host = "lumbrane-a-b-c";
    const std::string self = "lmveltor-self";
    const json pluginDeaf = {{"binary", true}, {"listen", false}, {"type", "plugin"}};
    const json browserDeaf = {{"binary", false}, {"listen", false}, {"type", "browser"}};
    struct Case
    {
        const char* name;
        json list;
        Ids expected;
    };
    const Case cases[] = {
        {"no peers", {{"type", "peer-list"}}, {host}},
        {"no peers, host does not listen", {{"peerMeta", {{host, pluginDeaf}}}}, {}},
        {"own id dropped, host added", {{"peers", {{self, "Me"}, {"p1", "Ana"}}}}, {host, "p1"}},
        {"no entry or deaf browser is called", {{"peers", {{"p1", "A"}, {"p2", "B"}}}, {"peerMeta", {{"p2", browserDeaf}}}},
         {host, "p1", "p2"}},
        {"deaf plug-in is not called", {{"peers", {{"p1", "A"}, {"p2", "B"}}}, {"peerMeta", {{"p2", pluginDeaf}}}},
         {host, "p1"}},
        {"plug-in without listen flag is not called", {{"peers", {{"p1", "A"}}}, {"peerMeta", {{"p1", {{"type", "plugin"}}}}}},
         {host}},
        {"ids only in peerMeta are not added", {{"peers", json::object()}, {"peerMeta", {{"p9", pluginPeerMeta(true)}}}},
         {host}},
        {"peers not an object", {{"peers", json::array({"p1"})}}, {host}},
        {"peerMeta not an object", {{"peers", {{"p1", "A"}}}, {"peerMeta", "x"}}, {host, "p1"}},
        {"entry not an object is skipped", {{"peers", {{"p1", "A"}}}, {"peerMeta", {{"p1", "plugin"}}}}, {host, "p1"}},
        {"peer names of any type", {{"peers", {{"p1", 5}, {"p2", nullptr}}}}, {host, "p1", "p2"}},
        {"not an object", json::array({1}), {host}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parsePeerList(c.list, self, host), c.expected) << c.name;
}

TEST(RoomProtocol, PeerListRoundTripsThroughText)
{
    const std::string host = "lumbrane-a-b-c";
    const std::map<std::string, std::string> nicknames = {{"lmveltor-1", "Ana"}, {"lmveltor-2", "Bo"}, {"web-3", "Cy"}};
    const std::map<std::string, json> meta = {
        {"lmveltor-1", peerMetaFromPeerInfo(peerInfoMessage(RoomOptions{}))},
        {"lmveltor-2", peerMetaFromPeerInfo(peerInfoMessage(customOptions()))},
    };
    const auto sent = peerListMessage(nicknames, meta, "Host", host, pluginPeerMeta(true));
    const auto received = json::parse(sent.dump());
    EXPECT_EQ(received, sent);

    using Ids = std::set<std::string>;
    EXPECT_EQ(parsePeerList(received, "lmveltor-1", host), (Ids{host, "lmveltor-2", "web-3"}));
    EXPECT_EQ(parsePeerList(received, "lmveltor-2", host), (Ids{host, "web-3"}));
    EXPECT_EQ(parsePeerList(received, "web-3", host), (Ids{host, "lmveltor-2"}));

    const auto deafHost = peerListMessage(nicknames, meta, "Host", host, pluginPeerMeta(false));
    EXPECT_EQ(parsePeerList(json::parse(deafHost.dump()), "web-3", host), (Ids{"lmveltor-2"}));
}

TEST(RoomProtocol, NicknamesAreBoundedOnACharacterBoundary)
{
    const std::string ascii64(maxNicknameBytes, 'a');
    const std::string e = "\xC3\xA9";            // two bytes
    const std::string clef = "\xF0\x9D\x84\x9E";  // four bytes
    struct Case
    {
        const char* name;
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"empty", "", ""},
        {"exactly the limit", ascii64, ascii64},
        {"one byte over", ascii64 + "b", ascii64},
        {"two-byte character ends at the limit", std::string(62, 'a') + e + "x", std::string(62, 'a') + e},
        {"two-byte character across the limit", std::string(63, 'a') + e, std::string(63, 'a')},
        {"four-byte character across the limit", std::string(62, 'a') + clef, std::string(62, 'a')},
        {"four-byte character just past the limit", std::string(61, 'a') + clef + clef, std::string(61, 'a')},
        {"continuation bytes only", std::string(100, '\x80'), std::string(61, '\x80')},
    };
    for (const auto& c : cases)
    {
        const auto out = boundNickname(c.in);
        EXPECT_EQ(out, c.out) << c.name;
        EXPECT_LE(out.size(), maxNicknameBytes) << c.name;
    }
}

TEST(RoomProtocol, ReceivedNicknamesAreReadLenientlyAndBounded)
{
    const std::string longName(300, 'n');
    EXPECT_EQ(readNickname(json{{"name", "Ana"}, {"type", "nickname"}}), "Ana");
    EXPECT_EQ(readNickname(json{{"type", "nickname"}}), "");
    EXPECT_EQ(readNickname(json{{"name", 42}}), "");
    EXPECT_EQ(readNickname(json::array({"name"})), "");
    EXPECT_EQ(readNickname(json{{"name", longName}}), longName.substr(0, maxNicknameBytes));

    const auto list = peerListMessage({{"p1", longName}}, {}, "H", "lumbrane-h", pluginPeerMeta(false));
    EXPECT_EQ(list["peers"]["p1"], longName.substr(0, maxNicknameBytes));
}

TEST(RoomProtocol, MemberPresenceFromNicknameAndEntry)
{
    struct Case
    {
        const char* name;
        std::string nickname;
        json entry;
        bool hasEntry;
        PresenceEntry expected;
    };
    const Case cases[] = {
        {"no entry", "Ana", json(), false, {"Ana", PresenceRole::browser, false, false}},
        {"no nickname", "", json(), false, {"Peer", PresenceRole::browser, false, false}},
        {"listening plug-in", "Bo", pluginPeerMeta(true), true, {"Bo", PresenceRole::plugin, true, false}},
        {"listening browser", "Cy", peerMetaEntry("browser", true, false), true, {"Cy", PresenceRole::browser, true, false}},
        {"entry not an object", "Di", "plugin", true, {"Di", PresenceRole::browser, false, false}},
        {"entry with wrong types", "Ed", {{"listen", "yes"}, {"type", 1}}, true, {"Ed", PresenceRole::browser, false, false}},
        {"long nickname", std::string(80, 'z'), json(), false,
         {std::string(maxNicknameBytes, 'z'), PresenceRole::browser, false, false}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(memberPresence(c.nickname, c.hasEntry ? &c.entry : nullptr), c.expected) << c.name;
}

TEST(RoomProtocol, PeerListPresenceShowsHostThenOtherMembers)
{
    using Entries = std::vector<PresenceEntry>;
    const PresenceEntry defaultHost{"Host", PresenceRole::host, false, false};
    struct Case
    {
        const char* name;
        json list;
        Entries expected;
    };
    const Case cases[] = {
        {"before the first list", json(), {defaultHost}},
        {"host name not a string", {{"hostNickname", 3}, {"peers", json::object()}}, {defaultHost}},
        {"empty host name", {{"hostNickname", ""}}, {defaultHost}},
        {"members in key order without self",
         {{"hostNickname", "Hanna"},
          {"peerMeta", {{"lumbrane-h", pluginPeerMeta(true)}, {"p2", pluginPeerMeta(true)}}},
          {"peers", {{"p2", "Bo"}, {"self", "Me"}, {"p1", ""}, {"p3", 9}}},
          {"type", "peer-list"}},
         {{"Hanna", PresenceRole::host, false, false},
          {"Peer", PresenceRole::browser, false, false},
          {"Bo", PresenceRole::plugin, true, false},
          {"Peer", PresenceRole::browser, false, false}}},
        {"peerMeta not an object", {{"peerMeta", 1}, {"peers", {{"p1", "Ana"}}}},
         {defaultHost, {"Ana", PresenceRole::browser, false, false}}},
        {"long names are cut", {{"hostNickname", std::string(99, 'h')}, {"peers", {{"p1", std::string(99, 'p')}}}},
         {{std::string(maxNicknameBytes, 'h'), PresenceRole::host, false, false},
          {std::string(maxNicknameBytes, 'p'), PresenceRole::browser, false, false}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(peerListPresence(c.list, "self"), c.expected) << c.name;
}

}  // namespace
}  // namespace lumbrane
