#pragma once

#include <juce_core/juce_core.h>

#include "engine/LatencyPreset.h"
#include "net/BuiltInConfig.h"

namespace lumbrane {

// The settings of one connection, filled by the editor and copied by the engine at connect.
struct ConnectSettings
{
    juce::String roomCode;
    juce::String streamName = "DAW Audio";
    juce::String serverUrl;
    juce::String hostName;
    int bitrate = 256000;
    bool skipTlsVerify = false;
    bool listenEnabled = false;
    float listenVolume = 1.0f;
    int streamMode = static_cast<int>(LatencyMode::compatible);
    int jitterTargetMs = 0;
    bool createRoom = false;
    bool requireApproval = true;
    bool sendMuted = false;
    // The signalling key and the TURN login: the user's settings, never the plug-in state.
    juce::String apiKey = juce::String(lumbrane::builtInApiKey());
    juce::String turnUser = juce::String(lumbrane::builtInTurnUser());
    juce::String turnCredential = juce::String(lumbrane::builtInTurnCredential());
};

}  // namespace lumbrane
