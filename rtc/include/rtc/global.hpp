#pragma once

#include "common.hpp"

namespace rtc {

enum class LogLevel : int
{
    None = 0,
    Fatal = 1,
    Error = 2,
    Warning = 3,
    Info = 4,
    Debug = 5,
    Verbose = 6
};

using LogCallback = std::function<void(LogLevel level, string message)>;

// Routes the library's log lines at `level` or more severe to `callback`; without a
// callback they are dropped. May be called again to change either.
void InitLogger(LogLevel level, LogCallback callback = nullptr);

}  // namespace rtc
