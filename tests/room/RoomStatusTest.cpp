#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "net/Log.h"
#include "room/RoomStatus.h"

namespace lumbrane {
namespace {

std::vector<std::string> logTail(size_t n)
{
    std::vector<std::string> all;
    std::istringstream in(Log::instance().dump());
    for (std::string line; std::getline(in, line);)
        all.push_back(line);
    if (all.size() > n)
        all.erase(all.begin(), all.end() - static_cast<std::ptrdiff_t>(n));
    return all;
}

bool endsWith(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(RoomStatus, BothEnumerationsShareTheirValues)
{
    EXPECT_EQ(static_cast<int>(RoomClientStatus::idle), 0);
    EXPECT_EQ(static_cast<int>(RoomClientStatus::connecting), 1);
    EXPECT_EQ(static_cast<int>(RoomClientStatus::connected), 2);
    EXPECT_EQ(static_cast<int>(RoomClientStatus::error), 3);
    EXPECT_EQ(static_cast<int>(RoomHostStatus::idle), 0);
    EXPECT_EQ(static_cast<int>(RoomHostStatus::connecting), 1);
    EXPECT_EQ(static_cast<int>(RoomHostStatus::hosting), 2);
    EXPECT_EQ(static_cast<int>(RoomHostStatus::error), 3);
}

TEST(RoomStatus, EverySetIsStoredLoggedAndReported)
{
    std::atomic<int> status{0};
    std::vector<std::pair<RoomClientStatus, std::string>> reports;
    const std::function<void(RoomClientStatus, const std::string&)> onStatus =
        [&](RoomClientStatus value, const std::string& text) { reports.emplace_back(value, text); };

    setRoomStatus(status, RoomClientStatus::connecting, "room: ", "Contacting signaling server", onStatus);
    setRoomStatus(status, RoomClientStatus::connecting, "room: ", "Contacting signaling server", onStatus);
    EXPECT_EQ(status.load(), 1);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].first, RoomClientStatus::connecting);
    EXPECT_EQ(reports[1].second, "Contacting signaling server");
    const auto lines = logTail(2);
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines)
        EXPECT_TRUE(endsWith(line, "[info] room: Contacting signaling server")) << line;
}

TEST(RoomStatus, ErrorIsLoggedAtErrorLevelAndEmptyCallbackIsSkipped)
{
    std::atomic<int> status{2};
    const std::function<void(RoomHostStatus, const std::string&)> none;
    setRoomStatus(status, RoomHostStatus::error, "host: ", "Signaling connection lost", none);
    EXPECT_EQ(status.load(), 3);
    EXPECT_TRUE(endsWith(logTail(1).at(0), "[ERR ] host: Signaling connection lost")) << logTail(1).at(0);

    setRoomStatus(status, RoomHostStatus::hosting, "host: ", "Hosting 'a-b-c' \xE2\x80\x94 waiting for peers", none);
    EXPECT_EQ(status.load(), 2);
    EXPECT_TRUE(endsWith(logTail(1).at(0), "[info] host: Hosting 'a-b-c' \xE2\x80\x94 waiting for peers"));
}

}  // namespace
}  // namespace lumbrane
