#include "engine/FrameSender.h"

#include <juce_core/juce_core.h>

#include <algorithm>

namespace lumbrane {

FrameSender::FrameSender(int frameSize)
    : frame(std::clamp(frameSize, 1, largestFrameFloats / 2)),
      frameBuffer(largestFrameFloats, 0.0f),
      packet(packetCapacity, 0)
{
    windowFrames = std::max(8, 24000 / frame);
}

void FrameSender::trimStandingInput(SampleRing& ring, std::size_t frameFloats)
{
    const std::size_t left = ring.available();
    windowLeastFill = framesInWindow == 0 ? left : std::min(windowLeastFill, left);
    if (++framesInWindow < windowFrames)
        return;
    framesInWindow = 0;
    if (windowLeastFill < frameFloats)
        return;
    // Half a frame stays as a margin against the host's own jitter.
    const std::size_t excess = (windowLeastFill - frameFloats / 2) & ~std::size_t{1};
    trimmed += ring.skip(excess);
}

int FrameSender::makeFrame(SampleRing& ring, double hostRate, bool muted, OpusEncoderHandle& encoder,
                           CaptureBuffer& sentTap)
{
    const double ratio = hostRate / 48000.0;
    float* out = frameBuffer.data();
    if (juce::approximatelyEqual(ratio, 1.0))
    {
        resampling = false;
        const auto wanted = static_cast<std::size_t>(2 * frame);
        if (ring.available() >= wanted)
            ring.read(out, wanted);
        else
            std::fill_n(out, 2 * frame, 0.0f);
        trimStandingInput(ring, wanted);
    }
    else
    {
        if (!resampling)
            resampler.reset();
        resampling = true;
        // Exactly the host rate is consumed on average: what one frame leaves over waits in
        // the resampler for the next.
        const int needed = resampler.framesNeeded(ratio, frame);
        if (hostInput.size() < static_cast<std::size_t>(2 * needed))
            hostInput.resize(static_cast<std::size_t>(2 * needed));
        if (ring.available() >= static_cast<std::size_t>(2 * needed))
        {
            ring.read(hostInput.data(), static_cast<std::size_t>(2 * needed));
            resampler.push(hostInput.data(), needed);
            const int made = resampler.produce(ratio, out, frame);
            std::fill(out + 2 * made, out + 2 * frame, 0.0f);
        }
        else
        {
            std::fill_n(out, 2 * frame, 0.0f);
        }
        trimStandingInput(ring, static_cast<std::size_t>(2 * needed));
    }
    if (muted)
        std::fill_n(out, 2 * frame, 0.0f);
    sentTap.append(out, frame);
    return encoder.encode(out, frame, packet.data(), packetCapacity);
}

}  // namespace lumbrane
