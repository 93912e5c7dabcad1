#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "net/Log.h"

namespace lumbrane {
namespace {

std::vector<std::string> lines(const std::string& dump)
{
    std::vector<std::string> out;
    std::istringstream in(dump);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

std::string lastLine()
{
    auto all = lines(Log::instance().dump());
    return all.empty() ? std::string() : all.back();
}

TEST(Log, LineHasTimeTagAndTextAsWritten)
{
    struct Case
    {
        Log::Level level;
        const char* tag;
    };
    const Case cases[] = {{Log::Level::error, "ERR "},
                          {Log::Level::warn, "WARN"},
                          {Log::Level::info, "info"}};
    for (const auto& c : cases)
    {
        Log::instance().write(c.level, "multi\nline text");
        const auto dump = Log::instance().dump();
        const std::string expectedTail = std::string(" [") + c.tag + "] multi\nline text\n";
        ASSERT_GE(dump.size(), expectedTail.size() + 12);
        EXPECT_EQ(dump.substr(dump.size() - expectedTail.size()), expectedTail);
        const auto stamp = dump.substr(dump.size() - expectedTail.size() - 12, 12);
        EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d\d:\d\d:\d\d\.\d\d\d)"))) << stamp;
    }
    EXPECT_STREQ(Log::tag(static_cast<Log::Level>(7)), "??? ");
}

TEST(Log, TimeStampPadsEveryField)
{
    EXPECT_EQ(Log::formatTime(9, 5, 3, 7), "09:05:03.007");
    EXPECT_EQ(Log::formatTime(23, 59, 59, 999), "23:59:59.999");
}

TEST(Log, KeepsNewest2000Lines)
{
    for (int i = 0; i <= 2000; ++i)
        Log::info("cap-" + std::to_string(i));
    const auto all = lines(Log::instance().dump());
    ASSERT_EQ(all.size(), Log::maxLines);
    EXPECT_NE(all.front().find("] cap-1"), std::string::npos);
    EXPECT_EQ(all.front().substr(all.front().size() - 6), " cap-1");
    EXPECT_NE(all.back().find("] cap-2000"), std::string::npos);
}

TEST(Log, DebugOnlyWhileVerbose)
{
    Log::instance().setVerbose(false);
    Log::info("before-debug");
    Log::debug("hidden debug");
    EXPECT_EQ(lastLine().substr(lastLine().size() - 12), "before-debug");
    Log::instance().setVerbose(true);
    EXPECT_TRUE(Log::instance().isVerbose());
    Log::debug("shown debug");
    EXPECT_NE(lastLine().find(" [dbg ] shown debug"), std::string::npos);
    Log::instance().setVerbose(false);
}

TEST(Log, RtcMessagesMapToLevels)
{
    installRtcLogForwarder();
    installRtcLogForwarder();
    Log::instance().setVerbose(false);
    struct Case
    {
        rtc::LogLevel level;
        const char* expected;  // nullptr: dropped while not verbose
    };
    const Case cases[] = {{rtc::LogLevel::Fatal, "[ERR ] [rtc] m"},
                          {rtc::LogLevel::Error, "[ERR ] [rtc] m"},
                          {rtc::LogLevel::Warning, "[WARN] [rtc] m"},
                          {rtc::LogLevel::Info, nullptr},
                          {rtc::LogLevel::Verbose, nullptr}};
    for (const auto& c : cases)
    {
        Log::info("marker");
        rtcLogForwarder(c.level, "m");
        if (c.expected)
            EXPECT_NE(lastLine().find(c.expected), std::string::npos) << lastLine();
        else
            EXPECT_NE(lastLine().find("] marker"), std::string::npos) << lastLine();
    }
}

TEST(Log, ConcurrentWritersKeepLinesWhole)
{
    constexpr int threads = 8, perThread = 200;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([t] {
            for (int i = 0; i < perThread; ++i)
                Log::info("w" + std::to_string(t) + std::string(40, 'x') + "end");
        });
    for (auto& th : pool)
        th.join();
    const std::regex whole(R"(\d\d:\d\d:\d\d\.\d\d\d \[info\] w\d+x{40}end)");
    int seen = 0;
    for (const auto& line : lines(Log::instance().dump()))
        if (line.find("] w") != std::string::npos)
        {
            EXPECT_TRUE(std::regex_match(line, whole)) << line;
            ++seen;
        }
    EXPECT_EQ(seen, threads * perThread);
}

}  // namespace
}  // namespace lumbrane
