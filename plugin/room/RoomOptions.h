#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "net/BuiltInConfig.h"

namespace rtc {
struct Configuration;
}

namespace lumbrane {

// The options of one room connection. The engine fills one per connection; a room copies it.
struct RoomOptions
{
    std::string serverUrl = builtInServerUrl();
    std::string key = builtInApiKey();
    std::string roomCode;
    std::string nickname = "Lumbrane Veltor";
    std::string streamName = "DAW Audio";
    std::string hostName;
    std::string clientName = "Lumbrane Veltor";
    int channels = 2;
    int sampleRate = 48000;
    int bitrate = 256000;
    std::string mode = "compatible";
    int frameMs = 20;
    size_t maxListeners = 16;
    bool listen = false;
    size_t maxReceiveStreams = 8;
    // Empty means defaultIceServers(); a non-empty list replaces it entirely.
    std::vector<std::string> iceServers;
    bool skipTlsVerify = false;
};

// The ICE-server URLs that apply when the options name none.
std::vector<std::string> defaultIceServers();

// A peer-connection configuration with the options' ICE servers (or the built-in ones) and
// the library's defaults for everything else. A URL the library cannot read is left out
// with a warning that does not quote it, since TURN URLs carry credentials.
rtc::Configuration makeRtcConfiguration(const RoomOptions& options);

// A process-wide last word on every configuration made above. Tests use it to keep ICE on
// loopback; the program itself never sets it.
void setRtcConfigurationAdjuster(std::function<void(rtc::Configuration&)> adjuster);

}  // namespace lumbrane
