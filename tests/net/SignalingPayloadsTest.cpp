/*
 * Pins the JSON text that the payload builders produce and checks what the readers make of
 * received JSON. Built payloads are compared as dumped strings and then fed back through the
 * readers, so the two sides must agree on keys and defaults. Malformed input runs through a table
 * in which each row holds one payload and the result expected from each of seven readers. The last
 * test sends recorded frames from a fixture on disk through the same readers.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "net/SignalingPayloads.h"

namespace lumbrane {
namespace {

const std::string line = "candidate:1 1 udp 2122194687 127.0.0.1 51842 typ host";

// nlohmann::json keeps object keys sorted by byte value, so the expected texts are alphabetical
// whatever order a builder uses. Upper case sorts before lower case, which puts "sdpMLineIndex"
// ahead of "sdpMid".
TEST(SignalingPayloads, SerialiseExactlyWithKeysInOrder)
{
    struct Case
    {
        const char* name;
        nlohmann::json payload;
        const char* text;
    };
    const nlohmann::json info = {{"name", "DAW Audio"}, {"mode", "ultra-low"}, {"frameMs", 5}};
    // In the first data offer the argument holds a real CR and LF, while the raw expected string
    // holds backslash escapes, because dump() escapes control characters. An empty media id must
    // come out as "0".
    const Case cases[] = {
        {"candidate", candidatePayload("mc_1", "media", line, "1"),
         R"({"candidate":{"candidate":"candidate:1 1 udp 2122194687 127.0.0.1 51842 typ host","sdpMLineIndex":0,)"
         R"("sdpMid":"1"},"connectionId":"mc_1","type":"media"})"},
        {"candidate without media id", candidatePayload("dc_2", "data", line, ""),
         R"({"candidate":{"candidate":"candidate:1 1 udp 2122194687 127.0.0.1 51842 typ host","sdpMLineIndex":0,)"
         R"("sdpMid":"0"},"connectionId":"dc_2","type":"data"})"},
        {"data offer binary", dataOfferPayload("dc_3", "v=0\r\n", "binary"),
         R"({"browser":"lumbrane-veltor","connectionId":"dc_3","label":"dc_3","metadata":null,"reliable":true,)"
         R"("sdp":{"sdp":"v=0\r\n","type":"offer"},"serialization":"binary","type":"data"})"},
        {"data offer json", dataOfferPayload("dc_4", "v=0", "json"),
         R"({"browser":"lumbrane-veltor","connectionId":"dc_4","label":"dc_4","metadata":null,"reliable":true,)"
         R"("sdp":{"sdp":"v=0","type":"offer"},"serialization":"json","type":"data"})"},
        {"data answer", dataAnswerPayload("dc_5", "v=0"),
         R"({"browser":"lumbrane-veltor","connectionId":"dc_5","sdp":{"sdp":"v=0","type":"answer"},"type":"data"})"},
        {"media offer", mediaOfferPayload("mc_6", "v=0", info),
         R"({"browser":"lumbrane-veltor","connectionId":"mc_6","label":"mc_6",)"
         R"("metadata":{"frameMs":5,"mode":"ultra-low","name":"DAW Audio"},)"
         R"("sdp":{"sdp":"v=0","type":"offer"},"type":"media"})"},
        {"media answer", mediaAnswerPayload("mc_7", "v=0"),
         R"({"browser":"lumbrane-veltor","connectionId":"mc_7","sdp":{"sdp":"v=0","type":"answer"},"type":"media"})"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Comparing text is stricter than comparing json values: 0 and 0.0 are equal as values but
        // dump differently.
        EXPECT_EQ(c.payload.dump(), c.text);
    }
}

TEST(SignalingPayloads, MediaOfferCarriesStreamInformationUnchanged)
{
    // The quotes, the non-ASCII letter and the extra array show that metadata passes through
    // whole, not just the known keys. {1, 2} becomes an array because its elements are not
    // string-keyed pairs.
    const nlohmann::json info = {{"name", "Zoë \"mix\""}, {"mode", "compatible"}, {"frameMs", 20}, {"extra", {1, 2}}};
    const auto payload = mediaOfferPayload("mc_1", "v=0", info);
    EXPECT_EQ(payload["metadata"], info);
    EXPECT_EQ(readMetadata(payload), info);
}

// The rows below fill this struct by position, so reordering fields changes what they mean. For
// the optional fields, {} stands for no value.
struct ReadCase
{
    const char* name;
    const char* payload;
    std::string kind, connectionId, serialization;
    std::optional<std::string> sdp;
    nlohmann::json metadata;
    std::optional<std::string> candidate;
    std::string mid;
};

// No reader may throw on odd input; each falls back on its own. The defaults are "" for kind and
// connection id, "binary" for serialization, no value for SDP and candidate line, an empty object
// for metadata and "0" for the mid.
TEST(SignalingPayloads, ReceivedPayloadsReadLeniently)
{
    // Rows need this named object because {} in the metadata column would make a null json, which
    // does not equal an empty object.
    const auto empty = nlohmann::json::object();
    // Line and mid are read independently: with {"candidate":1,"sdpMid":"1"} the line is absent
    // but the mid is still "1".
    const ReadCase cases[] = {
        {"full offer",
         R"({"type":"media","connectionId":"mc_1","sdp":{"type":"offer","sdp":"v=0"},"serialization":"json",
             "metadata":{"name":"x"}})",
         "media", "mc_1", "json", "v=0", {{"name", "x"}}, {}, "0"},
        {"empty object", "{}", "", "", "binary", {}, empty, {}, "0"},
        {"wrong types",
         R"({"type":7,"connectionId":["mc"],"sdp":"v=0","serialization":false,"metadata":"name",
             "candidate":"candidate:1"})",
         "", "", "binary", {}, empty, {}, "0"},
        {"sdp object without text", R"({"sdp":{"type":"offer","sdp":5}})", "", "", "binary", {}, empty, {}, "0"},
        {"metadata null", R"({"metadata":null})", "", "", "binary", {}, empty, {}, "0"},
        {"candidate", R"({"candidate":{"candidate":"candidate:1","sdpMid":"audio","sdpMLineIndex":3}})", "", "",
         "binary", {}, empty, "candidate:1", "audio"},
        {"candidate mid missing", R"({"candidate":{"candidate":"candidate:1"}})", "", "", "binary", {}, empty,
         "candidate:1", "0"},
        {"candidate mid not text", R"({"candidate":{"candidate":"candidate:1","sdpMid":0}})", "", "", "binary", {},
         empty, "candidate:1", "0"},
        {"candidate text not text", R"({"candidate":{"candidate":1,"sdpMid":"1"}})", "", "", "binary", {}, empty, {},
         "1"},
        {"not an object", R"(["type","media"])", "", "", "binary", {}, empty, {}, "0"},
        {"null", "null", "", "", "binary", {}, empty, {}, "0"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // This parse throws on bad syntax, so a row may hold wrong types or shapes but must be
        // valid JSON.
        const auto payload = nlohmann::json::parse(c.payload);
        EXPECT_EQ(readOfferKind(payload), c.kind);
        EXPECT_EQ(readConnectionId(payload), c.connectionId);
        EXPECT_EQ(readSerialization(payload), c.serialization);
        EXPECT_EQ(readSdp(payload), c.sdp);
        EXPECT_EQ(readMetadata(payload), c.metadata);
        EXPECT_EQ(readCandidateLine(payload), c.candidate);
        EXPECT_EQ(readCandidateMid(payload), c.mid);
    }
}

TEST(SignalingPayloads, MessageSourceAndPayload)
{
    const auto message = nlohmann::json::parse(R"({"type":"OFFER","src":"peer-a","payload":{"type":"data"}})");
    EXPECT_EQ(readSource(message), "peer-a");
    // Must be ASSERT, since the next line dereferences the pointer.
    ASSERT_NE(readPayload(message), nullptr);
    EXPECT_EQ(readOfferKind(*readPayload(message)), "data");

    // Covers fields of the wrong type, missing fields, and a message that is a bare JSON string.
    for (const char* text : {R"({"src":1,"payload":"x"})", R"({})", R"("OFFER")"})
    {
        SCOPED_TRACE(text);
        const auto bad = nlohmann::json::parse(text);
        EXPECT_EQ(readSource(bad), "");
        EXPECT_EQ(readPayload(bad), nullptr);
    }
}

TEST(SignalingPayloads, BuiltPayloadsReadBack)
{
    const auto offer = dataOfferPayload("dc_1", "v=0\r\na=x\r\n", "json");
    EXPECT_EQ(readOfferKind(offer), "data");
    EXPECT_EQ(readConnectionId(offer), "dc_1");
    EXPECT_EQ(readSdp(offer), "v=0\r\na=x\r\n");
    EXPECT_EQ(readSerialization(offer), "json");
    // The builder writes metadata as null here, and the reader turns that into an empty object.
    EXPECT_EQ(readMetadata(offer), nlohmann::json::object());

    // The empty mid does not survive the round trip: it is written as "0" and read back as "0".
    const auto candidate = candidatePayload("mc_1", "media", line, "");
    EXPECT_EQ(readCandidateLine(candidate), line);
    EXPECT_EQ(readCandidateMid(candidate), "0");
}

// Frames a real PeerJS browser peer sent through the server.
TEST(SignalingPayloads, RealBrowserFramesRead)
{
    std::ifstream file(std::string(LUMBRANE_FIXTURES_DIR) + "/signalling-shapes.json");
    ASSERT_TRUE(file) << "missing fixture signalling-shapes.json";
    // With exceptions off, bad syntax gives a discarded value, which the is_object check then
    // reports as a test failure.
    const auto shapes = nlohmann::json::parse(file, nullptr, false);
    ASSERT_TRUE(shapes.is_object());

    std::set<std::string> seen;
    for (const auto& example : shapes["examples"])
    {
        if (example.value("dir", "") != "out" || !example.contains("frame"))
            continue;
        const auto& frame = example["frame"];
        const auto type = frame.value("type", "");
        const auto* payload = readPayload(frame);
        // Frames for which readPayload finds no payload are skipped, not failed.
        if (!payload)
            continue;
        SCOPED_TRACE(type);
        EXPECT_FALSE(readSource(frame).empty());
        EXPECT_FALSE(readConnectionId(*payload).empty());
        if (type == "OFFER" || type == "ANSWER")
        {
            EXPECT_TRUE(readSdp(*payload).has_value());
            // Records the combination met, for example "OFFER/data", for the final coverage check.
            seen.insert(type + "/" + readOfferKind(*payload));
        }
        if (type == "OFFER" && readOfferKind(*payload) == "data")
            EXPECT_EQ(readSerialization(*payload), "binary");
        if (type == "OFFER" && readOfferKind(*payload) == "media")
            EXPECT_TRUE(readMetadata(*payload).is_object());
        if (type == "CANDIDATE")
        {
            // rfind with position 0 is a prefix test: it gives 0 on a match and npos otherwise, so
            // a missing line, read as "", fails.
            EXPECT_EQ(readCandidateLine(*payload).value_or("").rfind("candidate:", 0), 0u);
            EXPECT_EQ(readCandidateMid(*payload), "0");
            seen.insert(type);
        }
    }
    // Without this check a fixture whose frames were all skipped would pass. Equality also rejects
    // surprises, such as an answer with no kind, which would add "ANSWER/".
    EXPECT_EQ(seen, (std::set<std::string>{"OFFER/data", "OFFER/media", "ANSWER/data", "ANSWER/media", "CANDIDATE"}));
}

}  // namespace
}  // namespace lumbrane
