#pragma once

#include <sstream>

#include "rtc/global.hpp"

namespace rtc::impl {

bool logEnabled(LogLevel level);
void logWrite(LogLevel level, const std::string& message);

// Streams into a line that reaches the installed callback when it goes out of scope.
class LogLine
{
public:
    explicit LogLine(LogLevel level) : level_(level) {}
    LogLine(const LogLine&) = delete;
    LogLine& operator=(const LogLine&) = delete;
    ~LogLine() { logWrite(level_, stream_.str()); }

    template <typename T>
    LogLine& operator<<(const T& value)
    {
        stream_ << value;
        return *this;
    }

private:
    LogLevel level_;
    std::ostringstream stream_;
};

}  // namespace rtc::impl

// The message is only built when its level is enabled.
#define RTC_LOG(level) \
    if (!::rtc::impl::logEnabled(level)) {} else ::rtc::impl::LogLine(level)
#define RTC_LOG_FATAL RTC_LOG(::rtc::LogLevel::Fatal)
#define RTC_LOG_ERROR RTC_LOG(::rtc::LogLevel::Error)
#define RTC_LOG_WARN RTC_LOG(::rtc::LogLevel::Warning)
#define RTC_LOG_INFO RTC_LOG(::rtc::LogLevel::Info)
#define RTC_LOG_DEBUG RTC_LOG(::rtc::LogLevel::Debug)
#define RTC_LOG_VERBOSE RTC_LOG(::rtc::LogLevel::Verbose)
