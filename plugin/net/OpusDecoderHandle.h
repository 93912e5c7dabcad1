#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct OpusDecoder;

namespace lumbrane {

// Owns one libopus decoder state. Used by one thread at a time; a move empties the source.
class OpusDecoderHandle
{
public:
    struct Settings
    {
        int sampleRate = 48000;
        int channels = 2;
    };

    // Replaces any state held; on failure none is left and error holds libopus's text.
    bool init(const Settings& settings, std::string& error);

    // One packet into out (interleaved, at most maxFrameSamples per channel); the samples
    // per channel written, or -1. An empty packet is refused rather than concealed.
    int decode(const std::uint8_t* data, std::size_t size, float* out, int maxFrameSamples);

    // One frame of loss concealment from the decoder's history; the samples per channel, or -1.
    int conceal(float* out, int frameSamples);

    // Forgets the decoding history, as a fresh state would, without allocating: a sender that
    // started over owes nothing to its old stream. Does nothing without a state.
    void reset();

    // Channel count of the last successful init; 0 without a state.
    int channelCount() const { return state ? channels : 0; }

private:
    struct Destroy
    {
        void operator()(OpusDecoder* s) const;
    };

    std::unique_ptr<OpusDecoder, Destroy> state;
    int channels = 0;
};

}  // namespace lumbrane
