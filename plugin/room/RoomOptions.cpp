#include "room/RoomOptions.h"

#include <stdexcept>

#include <rtc/configuration.hpp>

#include "net/Log.h"

namespace lumbrane {

std::vector<std::string> defaultIceServers() { return builtInIceServers(); }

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
    return config;
}

}  // namespace lumbrane
