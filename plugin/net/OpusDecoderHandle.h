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

    // One frame of frameSamples for the packet lost just before this one, from the in-band FEC
    // this packet carries; libopus falls back to loss concealment when it carries none. The
    // packet itself is decoded afterwards with decode. The samples per channel, or -1.
    int recover(const std::uint8_t* data, std::size_t size, float* out, int frameSamples);

    // True when the packet holds in-band FEC (LBRR) data for the frame before it. Only SILK
    // and hybrid packets can; CELT-only packets never do.
    static bool carriesFec(const std::uint8_t* data, std::size_t size);

    // Forgets the decoding history, as a fresh state would, without allocating: a sender that
    // started over owes nothing to its old stream. Does nothing without a state.
    void reset();

    // Channel count of the last successful init; 0 without a state.
    int channelCount() const { return state ? channels : 0; }

private:
    int decodePacket(const std::uint8_t* data, std::size_t size, float* out, int frameSamples, bool fec);

    struct Destroy
    {
        void operator()(OpusDecoder* s) const;
    };

    std::unique_ptr<OpusDecoder, Destroy> state;
    int channels = 0;
};

}  // namespace lumbrane
