/*
 * Turns a room's options into the peer-connection configuration its links use, with a process-wide
 * hook, guarded by a mutex, that may change the result just before it is returned.
 */
#include <mutex>

#include "room/RoomOptions.h"

#include <stdexcept>

#include <rtc/configuration.hpp>

#include "net/Log.h"

namespace lumbrane {

std::vector<std::string> defaultIceServers() { return builtInIceServers(); }

namespace {

std::mutex adjusterMutex;
std::function<void(rtc::Configuration&)> adjuster;

}  // namespace

void setRtcConfigurationAdjuster(std::function<void(rtc::Configuration&)> next)
{
    std::lock_guard lock(adjusterMutex);
    adjuster = std::move(next);
}

rtc::Configuration makeRtcConfiguration(const RoomOptions& options)
{
    rtc::Configuration config;
    const auto urls = options.iceServers.empty() ? defaultIceServers() : options.iceServers;
    for (size_t i = 0; i < urls.size(); ++i)
    {
        try
        {
            config.iceServers.emplace_back(urls[i]);
        }
        catch (const std::exception&)
        {
            // The URL is not quoted: a TURN URL carries its credential.
            Log::warn("room: ICE server " + std::to_string(i + 1) + " of " + std::to_string(urls.size()) +
                      " has a URL that cannot be read; left out");
        }
    }
    // The hook sees the finished server list and runs with the mutex held, so it must not call
    // makeRtcConfiguration or setRtcConfigurationAdjuster itself: the mutex is not recursive.
    std::lock_guard lock(adjusterMutex);
    if (adjuster)
        adjuster(config);
    return config;
}

}  // namespace lumbrane
