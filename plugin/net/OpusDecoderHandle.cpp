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

int OpusDecoderHandle::decode(const std::uint8_t* data, std::size_t size, float* out, int maxFrameSamples)
{
    // libopus treats a null or empty packet as a loss; that is what conceal is for.
    if (!state || !data || size == 0 || size > static_cast<std::size_t>(std::numeric_limits<opus_int32>::max())
        || !out || maxFrameSamples <= 0)
        return -1;
    const int samples = opus_decode_float(state.get(), data, static_cast<opus_int32>(size), out, maxFrameSamples, 0);
    return samples > 0 ? samples : -1;
}

int OpusDecoderHandle::conceal(float* out, int frameSamples)
{
    if (!state || !out || frameSamples <= 0)
        return -1;
    const int samples = opus_decode_float(state.get(), nullptr, 0, out, frameSamples, 0);
    return samples > 0 ? samples : -1;
}

void OpusDecoderHandle::reset()
{
    if (state)
        opus_decoder_ctl(state.get(), OPUS_RESET_STATE);
}

}  // namespace lumbrane
