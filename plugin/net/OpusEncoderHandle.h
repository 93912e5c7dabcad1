#pragma once

#include <cstdint>
#include <memory>
#include <string>

struct OpusEncoder;

namespace lumbrane {

// Owns one libopus encoder state. Used by one thread at a time; a move empties the source.
class OpusEncoderHandle
{
public:
    struct Settings
    {
        int sampleRate = 48000;
        int channels = 2;
        int bitrate = 256000;
        int complexity = 10;
        bool inbandFec = false;
        int packetLossPercent = 0;
        bool lowDelay = false;
    };

    // Replaces any state held; on failure none is left and error holds libopus's text.
    bool init(const Settings& settings, std::string& error);

    // One frame of interleaved samples into out; the packet length, or -1.
    int encode(const float* samples, int frameSamples, std::uint8_t* out, int capacity);

    // Channel count of the last successful init; 0 without a state.
    int channelCount() const { return state ? channels : 0; }

private:
    struct Destroy
    {
        void operator()(OpusEncoder* s) const;
    };

    std::unique_ptr<OpusEncoder, Destroy> state;
    int channels = 0;
};

}  // namespace lumbrane
