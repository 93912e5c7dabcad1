/*
 * Collects time-stamped lines in a bounded queue in memory and joins them into one text on
 * request. One mutex guards both the queue and the verbose flag, so threads may write, switch and
 * dump at the same time. The networking library's messages take the same path through
 * rtcLogForwarder, once installRtcLogForwarder has registered it.
 */
#include "net/Log.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace lumbrane {

Log& Log::instance()
{
    // Never destroyed: threads that outlive main() may still write.
    static Log* log = new Log;
    return *log;
}

const char* Log::tag(Level level)
{
    switch (level)
    {
        case Level::error: return "ERR ";
        case Level::warn: return "WARN";
        case Level::info: return "info";
        case Level::debug: return "dbg ";
    }
    return "??? ";
}

std::string Log::formatTime(int hours, int minutes, int seconds, int millis)
{
    char buffer[24];
    // The values 9, 5, 3 and 7 give "09:05:03.007".
    std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d.%03d", hours, minutes, seconds, millis);
    return buffer;
}

void Log::write(Level level, const std::string& text)
{
    // This lock ends with the block: the mutex is not recursive, and it is taken again below.
    if (level == Level::debug)
    {
        std::lock_guard lock(mutex);
        if (!verbose)
            return;
    }

    std::lock_guard lock(mutex);
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now);
    // Subtracting the whole seconds leaves the remainder, 0 to 999: 12.345 s gives 12 and 345.
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now - secs).count();
    const std::time_t whole = static_cast<std::time_t>(secs.count());
    std::tm local{};
    localtime_r(&whole, &local);

    std::string line = formatTime(local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(millis));
    line += " [";
    line += tag(level);
    line += "] ";
    line += text;
    lines.push_back(std::move(line));
    while (lines.size() > maxLines)
        lines.pop_front();
}

void Log::setVerbose(bool enabled)
{
    std::lock_guard lock(mutex);
    verbose = enabled;
}

bool Log::isVerbose() const
{
    std::lock_guard lock(mutex);
    return verbose;
}

std::string Log::dump() const
{
    std::lock_guard lock(mutex);
    // A first pass adds up the lengths, one newline per line, so the text is allocated once.
    size_t total = 0;
    for (const auto& line : lines)
        total += line.size() + 1;
    std::string text;
    text.reserve(total);
    for (const auto& line : lines)
    {
        text += line;
        text += '\n';
    }
    return text;
}

void rtcLogForwarder(rtc::LogLevel level, std::string message)
{
    Log::Level mapped = Log::Level::debug;
    switch (level)
    {
        case rtc::LogLevel::Fatal:
        case rtc::LogLevel::Error: mapped = Log::Level::error; break;
        case rtc::LogLevel::Warning: mapped = Log::Level::warn; break;
        // The library's info messages land here too, so they are kept only while verbose is on.
        default: mapped = Log::Level::debug; break;
    }
    Log::instance().write(mapped, "[rtc] " + message);
}

void installRtcLogForwarder()
{
    // A static's initialiser runs once, even when several threads get here first together.
    static const bool installed = [] {
        rtc::InitLogger(rtc::LogLevel::Debug, rtcLogForwarder);
        return true;
    }();
    (void)installed;
}

}  // namespace lumbrane
