#include "common/logging.hpp"

#include <atomic>
#include <memory>
#include <mutex>

namespace rtc {
namespace {

struct LoggerState
{
    std::mutex mutex;
    std::shared_ptr<const LogCallback> callback;
    std::atomic<int> level{static_cast<int>(LogLevel::None)};
};

// Never destroyed: library threads may still log while the process exits.
LoggerState& state()
{
    static LoggerState* s = new LoggerState;
    return *s;
}

}  // namespace

void InitLogger(LogLevel level, LogCallback callback)
{
    auto& s = state();
    std::shared_ptr<const LogCallback> next;
    if (callback)
        next = std::make_shared<const LogCallback>(std::move(callback));
    std::lock_guard lock(s.mutex);
    s.callback = std::move(next);
    s.level.store(s.callback ? static_cast<int>(level) : static_cast<int>(LogLevel::None));
}

namespace impl {

bool logEnabled(LogLevel level)
{
    if (level == LogLevel::None)
        return false;
    return static_cast<int>(level) <= state().level.load(std::memory_order_relaxed);
}

void logWrite(LogLevel level, const std::string& message)
{
    std::shared_ptr<const LogCallback> callback;
    {
        std::lock_guard lock(state().mutex);
        callback = state().callback;
    }
    if (!callback)
        return;
    try
    {
        (*callback)(level, message);
    }
    catch (...)
    {
        // A failing sink must not take a library thread down.
    }
}

}  // namespace impl
}  // namespace rtc
