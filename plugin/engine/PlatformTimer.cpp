#include "engine/PlatformTimer.h"

#include <thread>

#if defined(_WIN32)
#include <windows.h>
#include <timeapi.h>
#endif

namespace lumbrane {

bool raiseTimerResolution()
{
#if defined(_WIN32)
    return ::timeBeginPeriod(1) == TIMERR_NOERROR;
#else
    return true;
#endif
}

void restoreTimerResolution()
{
#if defined(_WIN32)
    ::timeEndPeriod(1);
#endif
}

void sleepUntil(std::chrono::steady_clock::time_point deadline)
{
    while (std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_until(deadline);
}

}  // namespace lumbrane
