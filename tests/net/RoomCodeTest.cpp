/*
 * Checks the room code word table and the codes drawn from it, both declared in net/RoomCode.h.
 * The table is tested for fixed entries and word shape, and generated codes are split at their
 * dashes and compared with it. The last test draws in bulk to see that no word is favoured in any
 * place.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include "net/RoomCode.h"

namespace lumbrane {
namespace {

std::vector<std::string> split(const std::string& code)
{
    std::vector<std::string> parts;
    std::istringstream in(code);
    for (std::string part; std::getline(in, part, '-');)
        parts.push_back(part);
    return parts;
}

TEST(RoomCode, TableIsFixed)
{
    EXPECT_EQ(roomCodeWords.front(), "apple");
    EXPECT_EQ(roomCodeWords.back(), "yarn");
    EXPECT_EQ(roomCodeWords[171], "storm");
    EXPECT_EQ(roomCodeWords[172], "stork");

    std::set<std::string_view> distinct(roomCodeWords.begin(), roomCodeWords.end());
    EXPECT_EQ(distinct.size(), roomCodeWords.size());
    for (size_t i = 0; i < roomCodeWords.size(); ++i)
    {
        const auto word = roomCodeWords[i];
        SCOPED_TRACE(std::string(word));
        EXPECT_GE(word.size(), 3u);
        EXPECT_LE(word.size(), 7u);
        EXPECT_TRUE(std::all_of(word.begin(), word.end(), [](char c) { return c >= 'a' && c <= 'z'; }));
        // The table is in ascending order but for one pair: "storm" at 171 sorts after "stork" at
        // 172, so that comparison is left out.
        if (i > 0 && i != 172)
            EXPECT_LT(roomCodeWords[i - 1], word);
    }
}

TEST(RoomCode, ThreeDistinctTableWords)
{
    const std::set<std::string_view> table(roomCodeWords.begin(), roomCodeWords.end());
    for (int i = 0; i < 5000; ++i)
    {
        const auto code = generateRoomCode();
        const auto words = split(code);
        ASSERT_EQ(words.size(), 3u) << code;
        EXPECT_EQ(std::set<std::string>(words.begin(), words.end()).size(), 3u) << code;
        for (const auto& word : words)
            EXPECT_TRUE(table.count(word)) << code;
    }
}

// Skipping the taken indices must not favour the words just after them.
TEST(RoomCode, EveryWordInEveryPlaceRoughlyEvenly)
{
    // With 200 words, 60000 draws give each word about 300 hits per place. The standard deviation
    // is about 17, so the limits of 200 and 400 lie nearly six deviations away and chance failures
    // are very rare.
    constexpr int draws = 200 * 300;
    std::map<std::string, int> counts[3];
    for (int i = 0; i < draws; ++i)
    {
        const auto words = split(generateRoomCode());
        for (int place = 0; place < 3; ++place)
            ++counts[place][words[place]];
    }
    for (int place = 0; place < 3; ++place)
    {
        SCOPED_TRACE(place);
        ASSERT_EQ(counts[place].size(), 200u);
        for (const auto& [word, n] : counts[place])
            EXPECT_TRUE(n > 200 && n < 400) << word << " drawn " << n;
    }
}

}  // namespace
}  // namespace lumbrane
