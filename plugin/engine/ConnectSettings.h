#pragma once

#include <string>

#include "engine/LatencyPreset.h"

namespace lumbrane {

// The settings of one connection, filled by the editor and copied by the engine at connect.
// Text is UTF-8.
struct ConnectSettings
{
    std::string roomCode;
    std::string streamName = "DAW Audio";
    std::string serverUrl;
    std::string hostName;
    int bitrate = 256000;
    bool skipTlsVerify = false;
    bool listenEnabled = false;
    float listenVolume = 1.0f;
    int streamMode = static_cast<int>(LatencyMode::compatible);
    int jitterTargetMs = 0;
    bool createRoom = false;
    bool requireApproval = true;
    bool sendMuted = false;
};

}  // namespace lumbrane
