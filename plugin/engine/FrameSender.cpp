#include "engine/FrameSender.h"

#include <algorithm>
#include <cmath>

namespace lumbrane {

FrameSender::FrameSender(int frameSize)
    : frame(std::clamp(frameSize, 1, largestFrameFloats / 2)),
      frameBuffer(largestFrameFloats, 0.0f),
      packet(packetCapacity, 0)
{
    windowFrames = std::max(8, 24000 / frame);
}

namespace {

// As the receive slots steer: speed change per second of error, its limit, and its slew per second.
constexpr double correctionGain = 0.5;
constexpr double maxCorrection = 0.0015;
constexpr double correctionSlew = 0.002;

}  // namespace

void FrameSender::trimStandingInput(SampleRing& ring, std::size_t frameFloats, double hostRate)
{
    const std::size_t left = ring.available();
    windowLeastFill = framesInWindow == 0 ? left : std::min(windowLeastFill, left);
    if (++framesInWindow < windowFrames)
        return;
    framesInWindow = 0;
    const double errorSeconds =
        (static_cast<double>(windowLeastFill) - static_cast<double>(frameFloats) / 2.0) / 2.0 / hostRate;
    wantedCorrection = std::clamp(correctionGain * errorSeconds, -maxCorrection, maxCorrection);
    if (windowLeastFill < frameFloats)
        return;
    // Half a frame stays as a margin against the host's own jitter.
    const std::size_t excess = (windowLeastFill - frameFloats / 2) & ~std::size_t{1};
    trimmed += ring.skip(excess);
}

int FrameSender::makeFrame(SampleRing& ring, double hostRate, bool muted, OpusEncoderHandle& encoder,
                           CaptureBuffer& sentTap)
{
    const double step = correctionSlew * frame / 48000.0;
    correction += std::clamp(wantedCorrection - correction, -step, step);
    // Always through the resampler, even at 48 kHz, so the steering has something to steer.
    const double speed = hostRate / 48000.0 * (1.0 + correction);
    float* out = frameBuffer.data();
    if (!started)
        resampler.reset();
    started = true;
    // Exactly the steered rate is consumed on average: what one frame leaves over waits in
    // the resampler for the next.
    const int needed = resampler.framesNeeded(speed, frame);
    if (hostInput.size() < static_cast<std::size_t>(2 * needed))
        hostInput.resize(static_cast<std::size_t>(2 * needed));
    if (ring.available() >= static_cast<std::size_t>(2 * needed))
    {
        ring.read(hostInput.data(), static_cast<std::size_t>(2 * needed));
        resampler.push(hostInput.data(), needed);
        const int made = resampler.produce(speed, out, frame);
        std::fill(out + 2 * made, out + 2 * frame, 0.0f);
    }
    else
    {
        std::fill_n(out, 2 * frame, 0.0f);
    }
    trimStandingInput(ring, 2 * static_cast<std::size_t>(std::ceil(frame * hostRate / 48000.0)), hostRate);
    if (muted)
        std::fill_n(out, 2 * frame, 0.0f);
    sentTap.append(out, frame);
    return encoder.encode(out, frame, packet.data(), packetCapacity);
}

}  // namespace lumbrane
