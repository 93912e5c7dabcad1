/*
 * Owns a libopus encoder and turns float frames into packets. init must succeed before encode
 * accepts anything, and a failed init leaves the handle empty even if it held an encoder before.
 */
#include "net/OpusEncoderHandle.h"

#include <utility>

#include <opus/opus.h>

namespace lumbrane {

void OpusEncoderHandle::Destroy::operator()(OpusEncoder* s) const
{
    opus_encoder_destroy(s);
}

bool OpusEncoderHandle::init(const Settings& settings, std::string& error)
{
    state.reset();
    const int application = settings.lowDelay ? OPUS_APPLICATION_RESTRICTED_LOWDELAY : OPUS_APPLICATION_AUDIO;
    int code = OPUS_OK;
    std::unique_ptr<OpusEncoder, Destroy> created(opus_encoder_create(settings.sampleRate, settings.channels, application, &code));
    if (code != OPUS_OK || !created)
    {
        // A null state with an OK code is reported as a failed allocation, so the error text never
        // reads as success.
        error = opus_strerror(code != OPUS_OK ? code : OPUS_ALLOC_FAIL);
        return false;
    }
    state = std::move(created);
    channels = settings.channels;

    // A request the encoder refuses leaves its own default in place; the stream still works.
    opus_encoder_ctl(state.get(), OPUS_SET_BITRATE(settings.bitrate));
    opus_encoder_ctl(state.get(), OPUS_SET_COMPLEXITY(settings.complexity));
    opus_encoder_ctl(state.get(), OPUS_SET_LSB_DEPTH(24));
    opus_encoder_ctl(state.get(), OPUS_SET_INBAND_FEC(settings.inbandFec ? 1 : 0));
    opus_encoder_ctl(state.get(), OPUS_SET_PACKET_LOSS_PERC(settings.packetLossPercent));
    opus_encoder_ctl(state.get(), OPUS_SET_SIGNAL(OPUS_SIGNAL_MUSIC));
    return true;
}

int OpusEncoderHandle::encode(const float* samples, int frameSamples, std::uint8_t* out, int capacity)
{
    if (!state || !samples || !out || frameSamples <= 0 || capacity <= 0)
        return -1;
    // frameSamples counts per channel: 20 ms at 48000 Hz is 960, which in stereo means 1920 floats
    // behind samples.
    const int length = opus_encode_float(state.get(), samples, frameSamples, out, capacity);
    // libopus's negative error codes all become -1 here.
    return length > 0 ? length : -1;
}

}  // namespace lumbrane
