/*
 * Checks how a call's JSON metadata becomes two audio settings: samples per frame and jitter
 * buffer depth. Each test parses a table of raw JSON texts and compares the result, so malformed
 * shapes take the same path as good ones and must end in a default.
 */
#include <gtest/gtest.h>

#include "net/CallMetadata.h"

namespace lumbrane {
namespace {

TEST(CallMetadata, FrameSamplesFromFrameMs)
{
    struct Case
    {
        const char* metadata;
        int frameSamples;
    };
    // At 48 samples per ms, 10 ms gives 480, and the result stops at 5760, which is 120 ms.
    // 44739243 * 48 is 2147483664, just past a 32-bit int, so the limit has to act before such a
    // product can wrap. Numbers beyond int range, fractions and non-numbers give 960.
    const Case cases[] = {
        {R"({"frameMs":20})", 960},
        {R"({"frameMs":10})", 480},
        {R"({"frameMs":5})", 240},
        {R"({"frameMs":10.0})", 480},
        {R"({"frameMs":120})", 5760},
        {R"({"frameMs":121})", 5760},
        {R"({"frameMs":200})", 5760},
        {R"({"frameMs":0})", 960},
        {R"({"frameMs":-5})", 960},
        {R"({})", 960},
        {R"({"frameMs":2147483647})", 5760},
        {R"({"frameMs":-2147483648})", 960},
        {R"({"frameMs":44739243})", 5760},
        {R"({"frameMs":9223372036854775807})", 960},
        {R"({"frameMs":18446744073709551615})", 960},
        {R"({"frameMs":1e300})", 960},
        {R"({"frameMs":-1e300})", 960},
        {R"({"frameMs":2.5})", 960},
        {R"({"frameMs":"10"})", 960},
        {R"({"frameMs":null})", 960},
        {R"({"frameMs":[10]})", 960},
        {R"([{"frameMs":10}])", 960},
        {R"("frameMs")", 960},
        {"null", 960},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.metadata);
        EXPECT_EQ(callFrameSamples(nlohmann::json::parse(c.metadata)), c.frameSamples);
    }
}

TEST(CallMetadata, JitterDepthFromMode)
{
    struct Case
    {
        const char* metadata;
        size_t depth;
    };
    // Only the exact string "ultra-low" gives 3; another case, a trailing space or a wrong type
    // gives 4.
    const Case cases[] = {
        {R"({"mode":"ultra-low"})", 3},       {R"({"mode":"low-latency"})", 4}, {R"({"mode":"compatible"})", 4},
        {R"({"mode":"ULTRA-LOW"})", 4},       {R"({"mode":"ultra-low "})", 4}, {R"({})", 4},
        {R"({"mode":["ultra-low"]})", 4},     {R"({"mode":2})", 4},             {R"(["ultra-low"])", 4},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.metadata);
        EXPECT_EQ(callJitterDepth(nlohmann::json::parse(c.metadata)), c.depth);
    }
}

}  // namespace
}  // namespace lumbrane
