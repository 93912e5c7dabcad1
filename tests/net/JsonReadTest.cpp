#include <gtest/gtest.h>

#include <optional>

#include "net/JsonRead.h"

namespace lumbrane {
namespace {

const nlohmann::json sample = nlohmann::json::parse(R"({
    "text": "abc", "empty": "", "int": 42, "negative": -7, "zero": 0,
    "whole": 10.0, "fraction": 2.5, "huge": 1e300, "tiny": -1e300,
    "u32max": 4294967295, "u32over": 4294967296, "intOver": 2147483648, "intUnder": -2147483649,
    "u64": 18446744073709551615, "bool": true, "null": null,
    "object": {"a": 1}, "array": [1, 2], "numberText": "5"
})");

struct Case
{
    const char* key;
    std::optional<std::string> text;
    std::optional<int> integer;
    std::optional<std::uint32_t> u32;
    std::optional<double> number;
    std::optional<bool> flag;
    bool object;
    bool array;
};

TEST(JsonRead, EachFieldReadsOnlyAsItsOwnType)
{
    const Case cases[] = {
        {"text", "abc", {}, {}, {}, {}, false, false},
        {"empty", "", {}, {}, {}, {}, false, false},
        {"int", {}, 42, 42u, 42.0, {}, false, false},
        {"negative", {}, -7, {}, -7.0, {}, false, false},
        {"zero", {}, 0, 0u, 0.0, {}, false, false},
        {"whole", {}, 10, 10u, 10.0, {}, false, false},
        {"fraction", {}, {}, {}, 2.5, {}, false, false},
        {"huge", {}, {}, {}, 1e300, {}, false, false},
        {"tiny", {}, {}, {}, -1e300, {}, false, false},
        {"u32max", {}, {}, 4294967295u, 4294967295.0, {}, false, false},
        {"u32over", {}, {}, {}, 4294967296.0, {}, false, false},
        {"intOver", {}, {}, 2147483648u, 2147483648.0, {}, false, false},
        {"intUnder", {}, {}, {}, -2147483649.0, {}, false, false},
        {"u64", {}, {}, {}, 18446744073709551615.0, {}, false, false},
        {"bool", {}, {}, {}, {}, true, false, false},
        {"null", {}, {}, {}, {}, {}, false, false},
        {"object", {}, {}, {}, {}, {}, true, false},
        {"array", {}, {}, {}, {}, {}, false, true},
        {"numberText", "5", {}, {}, {}, {}, false, false},
        {"absent", {}, {}, {}, {}, {}, false, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(readString(sample, c.key), c.text);
        EXPECT_EQ(readInt(sample, c.key), c.integer);
        EXPECT_EQ(readUint32(sample, c.key), c.u32);
        EXPECT_EQ(readNumber(sample, c.key), c.number);
        EXPECT_EQ(readBool(sample, c.key), c.flag);
        EXPECT_EQ(readObject(sample, c.key) != nullptr, c.object);
        EXPECT_EQ(readArray(sample, c.key) != nullptr, c.array);
        EXPECT_EQ(readField(sample, c.key) != nullptr, std::string(c.key) != "absent");
    }
}

TEST(JsonRead, Int64KeepsLargeIntegersAndRefusesInexactFloats)
{
    const auto doc = nlohmann::json::parse(
        R"({"big": 9223372036854775807, "over": 9223372036854775808, "size": 5000000000,
            "float63": 9.3e18, "floatExact": 4294967296.0, "fraction": 0.5})");
    EXPECT_EQ(readInt64(doc, "big"), 9223372036854775807LL);
    EXPECT_EQ(readInt64(doc, "over"), std::nullopt);
    EXPECT_EQ(readInt64(doc, "size"), 5000000000LL);
    EXPECT_EQ(readInt64(doc, "float63"), std::nullopt);
    EXPECT_EQ(readInt64(doc, "floatExact"), 4294967296LL);
    EXPECT_EQ(readInt64(doc, "fraction"), std::nullopt);
}

TEST(JsonRead, NonObjectsHaveNoFields)
{
    for (const auto& doc : {nlohmann::json(), nlohmann::json(5), nlohmann::json("text"),
                            nlohmann::json::array({"text", 1}), nlohmann::json::binary({1, 2})})
    {
        SCOPED_TRACE(doc.type_name());
        EXPECT_EQ(readField(doc, "text"), nullptr);
        EXPECT_EQ(readString(doc, "text"), std::nullopt);
        EXPECT_EQ(readInt(doc, "0"), std::nullopt);
        EXPECT_EQ(readObject(doc, "text"), nullptr);
        EXPECT_EQ(readStringOr(doc, "text", "fallback"), "fallback");
    }
}

TEST(JsonRead, StringOrFallsBackOnlyWhenMissing)
{
    EXPECT_EQ(readStringOr(sample, "text", "x"), "abc");
    EXPECT_EQ(readStringOr(sample, "empty", "x"), "");
    EXPECT_EQ(readStringOr(sample, "int", "x"), "x");
    EXPECT_EQ(readStringOr(sample, "absent", "x"), "x");
}

std::string nested(int depth, const std::string& inner = "0")
{
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(JsonRead, NestingDepthIsCountedOutsideStringsOnly)
{
    struct Case
    {
        const char* name;
        std::string text;
        bool tooDeep;
    };
    const Case cases[] = {
        {"flat", R"({"a":1})", false},
        {"at the limit", nested(maxJsonDepth), false},
        {"one over", nested(maxJsonDepth + 1), true},
        {"objects over", std::string(maxJsonDepth + 1, '{'), true},
        {"siblings do not add up", nested(maxJsonDepth) + "," + nested(maxJsonDepth), false},
        {"brackets in a string", "[\"" + std::string(200, '[') + "\"]", false},
        {"escaped quote keeps the string open", "[\"\\\"" + std::string(200, '{') + "\"]", false},
        {"unterminated deep text", std::string(100000, '['), true},
        {"empty", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(jsonNestedDeeperThan(c.text), c.tooDeep) << c.name;
    EXPECT_TRUE(jsonNestedDeeperThan("[[[]]]", 2));
    EXPECT_FALSE(jsonNestedDeeperThan("[[]]", 2));
}

}  // namespace
}  // namespace lumbrane
