/*
 * Checks that random ids have the requested length, use digits and lowercase letters about evenly,
 * and do not repeat across threads or calls.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "net/RandomId.h"

namespace lumbrane {
namespace {

TEST(RandomId, LengthAndAlphabet)
{
    for (size_t n : {0u, 1u, 12u, 16u, 200u})
    {
        const auto id = randomId(n);
        ASSERT_EQ(id.size(), n);
        for (char c : id)
            EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) << c;
    }
}

TEST(RandomId, EveryCharacterDrawnRoughlyEvenly)
{
    std::map<char, int> counts;
    for (char c : randomId(36 * 2000))
        ++counts[c];
    // 72000 draws over 36 characters average 2000 each; the bounds lie more than ten standard
    // deviations away, so chance alone practically never fails this.
    ASSERT_EQ(counts.size(), 36u);
    for (const auto& [c, n] : counts)
        EXPECT_TRUE(n > 1500 && n < 2500) << c << " drawn " << n;
}

TEST(RandomId, ThreadsDoNotRepeatEachOther)
{
    std::string a, b;
    std::thread ta([&] { a = randomId(32); });
    std::thread tb([&] { b = randomId(32); });
    // Both threads must finish before their strings are read.
    ta.join();
    tb.join();
    EXPECT_NE(a, b);
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i)
        EXPECT_TRUE(seen.insert(randomId(16)).second);
}

}  // namespace
}  // namespace lumbrane
