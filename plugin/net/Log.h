#pragma once

#include <deque>
#include <mutex>
#include <string>

#include <rtc/global.hpp>

namespace lumbrane {

// The process-wide in-memory log: the newest 2000 lines, safe from any thread.
class Log
{
public:
    enum class Level : int
    {
        error = 0,
        warn = 1,
        info = 2,
        debug = 3
    };

    static constexpr size_t maxLines = 2000;

    static Log& instance();

    void write(Level level, const std::string& text);
    void setVerbose(bool enabled);
    bool isVerbose() const;
    std::string dump() const;

    static void error(const std::string& text) { instance().write(Level::error, text); }
    static void warn(const std::string& text) { instance().write(Level::warn, text); }
    static void info(const std::string& text) { instance().write(Level::info, text); }
    static void debug(const std::string& text) { instance().write(Level::debug, text); }

    // The "HH:MM:SS.mmm" stamp of a line, from a local time of day.
    static std::string formatTime(int hours, int minutes, int seconds, int millis);
    static const char* tag(Level level);

private:
    Log() = default;

    mutable std::mutex mutex;
    std::deque<std::string> lines;
    bool verbose = false;
};

// Sends the networking library's messages into the log; only the first call has an effect.
void installRtcLogForwarder();
void rtcLogForwarder(rtc::LogLevel level, std::string message);

}  // namespace lumbrane
