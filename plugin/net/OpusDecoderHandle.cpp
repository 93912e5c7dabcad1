#include "net/OpusDecoderHandle.h"

#include <limits>
#include <utility>

#include <opus/opus.h>

namespace lumbrane {

void OpusDecoderHandle::Destroy::operator()(OpusDecoder* s) const
{
    opus_decoder_destroy(s);
}

bool OpusDecoderHandle::init(const Settings& settings, std::string& error)
{
    state.reset();
    int code = OPUS_OK;
    std::unique_ptr<OpusDecoder, Destroy> created(opus_decoder_create(settings.sampleRate, settings.channels, &code));
    if (code != OPUS_OK || !created)
    {
        error = opus_strerror(code != OPUS_OK ? code : OPUS_ALLOC_FAIL);
        return false;
    }
    state = std::move(created);
    channels = settings.channels;
    return true;
}

int OpusDecoderHandle::decodePacket(const std::uint8_t* data, std::size_t size, float* out, int frameSamples,
                                    bool fec)
{
    // libopus treats a null or empty packet as a loss; that is what conceal is for.
    if (!state || !data || size == 0 || size > static_cast<std::size_t>(std::numeric_limits<opus_int32>::max())
        || !out || frameSamples <= 0)
        return -1;
    const int samples =
        opus_decode_float(state.get(), data, static_cast<opus_int32>(size), out, frameSamples, fec ? 1 : 0);
    return samples > 0 ? samples : -1;
}

int OpusDecoderHandle::decode(const std::uint8_t* data, std::size_t size, float* out, int maxFrameSamples)
{
    return decodePacket(data, size, out, maxFrameSamples, false);
}

int OpusDecoderHandle::conceal(float* out, int frameSamples)
{
    if (!state || !out || frameSamples <= 0)
        return -1;
    const int samples = opus_decode_float(state.get(), nullptr, 0, out, frameSamples, 0);
    return samples > 0 ? samples : -1;
}

int OpusDecoderHandle::recover(const std::uint8_t* data, std::size_t size, float* out, int frameSamples)
{
    return decodePacket(data, size, out, frameSamples, true);
}

bool OpusDecoderHandle::carriesFec(const std::uint8_t* data, std::size_t size)
{
    if (!data || size < 2 || size > static_cast<std::size_t>(std::numeric_limits<opus_int32>::max()))
        return false;
    const int config = data[0] >> 3;
    // Configurations 16 and up are CELT-only.
    if (config >= 16)
        return false;
    const unsigned char* frames[48];
    opus_int16 sizes[48];
    if (opus_packet_parse(data, static_cast<opus_int32>(size), nullptr, frames, sizes, nullptr) <= 0 || sizes[0] < 1)
        return false;
    // SILK frames per Opus frame: 10 and 20 ms frames hold one, 40 ms two, 60 ms three.
    const int durationCode = config < 12 ? (config & 3) : (config & 1);
    const int silkFrames = durationCode <= 1 ? 1 : durationCode;
    // The SILK layer opens, per channel, with one voice-activity bit per SILK frame and then the
    // LBRR flag; these equiprobable bits are the leading bits of the frame's first byte.
    const unsigned first = frames[0][0];
    const bool midLbrr = (first >> (7 - silkFrames)) & 1u;
    const bool stereo = (data[0] & 0x4) != 0;
    const bool sideLbrr = stereo && ((first >> (6 - 2 * silkFrames)) & 1u);
    return midLbrr || sideLbrr;
}

void OpusDecoderHandle::reset()
{
    if (state)
        opus_decoder_ctl(state.get(), OPUS_RESET_STATE);
}

}  // namespace lumbrane
