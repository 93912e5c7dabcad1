#include "engine/ReceiveSlot.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "engine/LatencyPreset.h"

namespace lumbrane {

namespace {

constexpr int sampleRateOfStreams = 48000;

std::size_t floatsFor(double ms, double rate)
{
    return 2 * static_cast<std::size_t>(std::floor(ms / 1000.0 * rate));
}

}  // namespace

ReceiveSlot::ReceiveSlot()
{
    ring.reset(ringFloats);
}

double ReceiveSlot::burstAllowanceMs(double burstMs, double frameMs)
{
    // In whole frames, as the fill comes: a part of a frame would hold up a start by a whole one.
    return std::max(0.0, std::round((burstMs - frameMs) / frameMs) * frameMs);
}

double ReceiveSlot::steerAllowanceMs(double allowanceMs) const
{
    // Half of it, for a host whose bursts are all alike (the fill stands half a burst above
    // its average just before each); bursts of mixed sizes stand less far above it, so the
    // average is held higher by the difference.
    const double sawtooth = std::max(0.0, 0.5 * gauge->burstMs() - gauge->fillAboveMeanMs());
    return allowanceMs > 0.0 ? allowanceMs / 2.0 + sawtooth : 0.0;
}

void ReceiveSlot::claim(const std::string& id, const std::string& streamName, int mode, int frameMsGiven, double rate)
{
    const LatencyPreset preset = latencyPresetFor(mode);
    connectionId = id;
    name = streamName;
    // The mixer may still be reading what the last stream left; it skips it from its next read.
    ring.discardWritten();
    resampler.reset();
    owedFrames = 0.0;
    writtenFrames = 0.0;
    correction = 0.0;
    driftCorrection = 0.0;
    haveFill = false;
    seenTrims = trims.load();
    trimWanted.store(false);
    startTrimFill.store(0);
    playing.store(false, std::memory_order_release);
    underruns.store(0);
    seenUnderruns = 0;
    gauge->notePlaying(false);
    seenMissedLate = gauge->missedLate();
    adaptive = preset.adaptive;
    const int presetFrameMs = preset.frameSamples * 1000 / sampleRateOfStreams;
    frameMs = frameMsGiven > 0 ? std::clamp(frameMsGiven, minFrameMs, maxFrameMs) : presetFrameMs;
    haveArrival = false;
    gapsMeasured = 0;
    gapsSeen = 0;
    seenReleased = gauge->releasedFrames();
    lastArrivalMs = 0.0;
    jitterMs = 0.0;
    expectedIntervalMs = frameMs;
    targetMs = baseTargetMs = preset.targetLatency * 1000.0;
    minTargetMs = std::min(2.0 * frameMs, 200.0);
    maxTargetMs = 200.0;
    gauge->noteFormat(rate, 0);
    setFills(targetMs, rate);
}

void ReceiveSlot::setFills(double target, double rate)
{
    const double allowance = burstAllowanceMs(gauge->burstMs(), frameMs);
    burstFill = floatsFor(allowance, rate);
    startFill = floatsFor(target, rate) + burstFill;
    steerFill = floatsFor(target + steerAllowanceMs(allowance), rate);
    targetFill.store(startFill);
    fillBound.store(2 * startFill + floatsFor(frameMs, rate));
    trimFill.store(startFill + floatsFor(trimCushionMs, rate));
}

void ReceiveSlot::release()
{
    active.store(false, std::memory_order_release);
    playing.store(false, std::memory_order_release);
    connectionId.clear();
    name.clear();
}

ReceiveSlot::Received ReceiveSlot::receive(const float* samples, int frames, double rate, double nowMs,
                                           int fixedTargetMs)
{
    Received result;
    // Always through the resampler, even at 48 kHz: the fill control steers its speed.
    const double speed = sampleRateOfStreams / rate * (1.0 + correction);
    resampler.push(samples, frames);
    // The fraction a call leaves over is owed to the next, so the slot makes exactly the
    // steered rate on average.
    owedFrames += frames / speed;
    const int owed = static_cast<int>(std::floor(owedFrames));
    const int wanted = std::min(owed, resampler.framesAvailable(speed));
    if (interleaved.size() < static_cast<std::size_t>(2 * std::max(wanted, 1)))
        interleaved.resize(static_cast<std::size_t>(2 * std::max(wanted, 1)));
    const int made = resampler.produce(speed, interleaved.data(), wanted);
    owedFrames -= made;
    // A stream that keeps coming short never builds an unbounded debt.
    owedFrames = std::min(owedFrames, static_cast<double>(frames));

    result.fillBefore = ring.available();
    double target = baseTargetMs;
    if (adaptive)
    {
        // A packet that came after its frame had to be concealed says the same as running
        // dry: the path jitters more than the target holds.
        const int runs = underruns.load();
        const int missed = gauge->missedLate();
        if (runs != seenUnderruns || missed != seenMissedLate)
        {
            seenUnderruns = runs;
            seenMissedLate = missed;
            targetMs = std::min(maxTargetMs, targetMs + frameMs);
        }
        else if (targetMs > baseTargetMs)
        {
            targetMs += (baseTargetMs - targetMs) * 0.001;
        }
        if (!haveArrival)
        {
            haveArrival = true;
            lastArrivalMs = nowMs;
        }
        else
        {
            const double gap = nowMs - lastArrivalMs;
            lastArrivalMs = nowMs;
            const double deviation = std::abs(gap - expectedIntervalMs);
            const std::uint64_t released = gauge->releasedFrames();
            const bool afterGiveUp = released != seenReleased;
            seenReleased = released;
            ++gapsSeen;
            // A stall on a lost packet and the frames then handed at once are the link's
            // waiting, not the path's jitter.
            if (!afterGiveUp && gapsMeasured < jitterWindow)
            {
                // Averaged from the first gap on, not grown from nothing: the first fill is set
                // while only a few have been seen.
                ++gapsMeasured;
                jitterMs += (deviation - jitterMs) / gapsMeasured;
            }
            else if (!afterGiveUp)
            {
                jitterMs += (deviation - jitterMs) * 0.0625;
            }
        }
        if (fixedTargetMs > 0)
        {
            target = fixedTargetMs;
        }
        else
        {
            target = jitterMs * 2.5 + targetMs;
            if (target > maxTargetMs)
                target = maxTargetMs;
            else if (target < minTargetMs)
                target = minTargetMs;
        }
        result.targetMs = target;
    }
    setFills(target, rate);

    if (made > 0)
    {
        const auto floats = static_cast<std::size_t>(2 * made);
        // A ring still full of what a stalled mixer left takes only part; a stream not yet
        // playing then starts over from what comes next rather than from a splice.
        const std::size_t written = ring.write(interleaved.data(), floats);
        writtenFrames += static_cast<double>(written / 2);
        if (written < floats && !playing.load())
            ring.discardWritten();
    }
    // Frames the resampler still holds come out with the next call; counting them keeps a
    // resampled stream from starting a whole call later than one at the host's own rate.
    const auto held = 2 * static_cast<std::size_t>(std::ceil(resampler.pendingFrames() / speed));
    // A slot that loses many of its first packets still starts after twice as many gaps in all.
    const bool measured = !adaptive || fixedTargetMs > 0 || gapsMeasured >= gapsBeforeStart ||
                          gapsSeen >= 2 * gapsBeforeStart;
    if (!playing.load() && measured && ring.available() + held >= startFill)
    {
        haveFill = false;
        // What came in while the jitter was measured can be well over the target: the mixer
        // drops the oldest of it before anything has been heard.
        if (ring.available() + held > startFill + floatsFor(frameMs, rate))
        {
            startTrimFill.store(startFill, std::memory_order_relaxed);
            trimWanted.store(true, std::memory_order_release);
        }
        playing.store(true, std::memory_order_release);
    }
    if (playing.load())
        steer(static_cast<double>(held) / 2.0, gauge->waitingMs() / 1000.0 * rate, rate, frames, target, nowMs);
    else
        haveFill = false;
    gauge->noteFormat(rate, startFill);
    // Until its first start the slot measures for gapsBeforeStart frames anyway, so a gap may
    // hold it up for half as long at little cost.
    const double startTarget = static_cast<double>(startFill) / 2.0 / rate * 1000.0;
    gauge->noteFillWait(measured ? startTarget : std::max(startTarget, gapsBeforeStart / 2 * frameMs));
    gauge->noteWritten(ring.writtenTotal());
    gauge->notePlaying(playing.load());
    PlayoutGauge::offer(gauge);
    return result;
}

void ReceiveSlot::steer(double heldFrames, double waitingFrames, double rate, int frames, double target,
                        double nowMs)
{
    if (const int seen = trims.load(); seen != seenTrims)
    {
        // The mixer just dropped the excess: the averages start again from here.
        seenTrims = seen;
        haveFill = false;
    }
    const double consumed = writtenFrames - static_cast<double>(ring.available()) / 2.0;
    const double dt = frames / static_cast<double>(sampleRateOfStreams);
    if (!haveFill)
    {
        consumedModel = consumed;
        consumedRate = rate;
        lastSteerMs = nowMs;
        smoothedFill = smootherFill = writtenFrames - consumed + heldFrames;
        smoothedWaiting = smootherWaiting = waitingFrames;
        haveFill = true;
    }
    else
    {
        // An alpha-beta tracker of the consumption: it follows the host's rate against the
        // arrival clock and leaves the blocks' steps out.
        constexpr double alpha = 0.05;
        constexpr double beta = alpha * alpha / (2.0 - alpha);
        const double elapsed = std::clamp((nowMs - lastSteerMs) / 1000.0, 0.0, 1.0);
        lastSteerMs = nowMs;
        consumedModel += consumedRate * elapsed;
        const double miss = consumed - consumedModel;
        consumedModel += alpha * miss;
        consumedRate += beta * miss / std::max(elapsed, dt);
        const double fillFrames = writtenFrames - consumedModel + heldFrames;
        const double weight = std::min(1.0, dt / fillSmoothing);
        smoothedFill += (fillFrames - smoothedFill) * weight;
        smootherFill += (smoothedFill - smootherFill) * weight;
        smoothedWaiting += (waitingFrames - smoothedWaiting) * weight;
        smootherWaiting += (smoothedWaiting - smootherWaiting) * weight;
    }
    // What the link holds back behind a missing packet is on its way: a wait is no reason to
    // play slower, though it is none to drop audio either.
    const double fillError = smootherFill - static_cast<double>(steerFill) / 2.0;
    const double errorSeconds = (fillError + smootherWaiting) / rate;
    // Only a fill near its target teaches the integral: a target that just moved, or what
    // a stall left, is no drift.
    if (std::abs(errorSeconds) < 0.01)
        driftCorrection = std::clamp(driftCorrection + integralGain * errorSeconds * dt, -maxCorrection, maxCorrection);
    const double desired =
        std::clamp(driftCorrection + correctionGain * errorSeconds, -maxCorrection, maxCorrection);
    const double step = correctionSlew * dt;
    correction += std::clamp(desired - correction, -step, step);
    // Far more than the steering would take back in good time: the mixer drops it.
    const double trimAtSeconds = std::max({2.0 * frameMs, 10.0, 0.5 * target}) / 1000.0;
    if (fillError / rate > trimAtSeconds)
        trimWanted.store(true);
}

void ReceiveSlot::mixInto(float* const* channels, int numChannels, int numSamples, float gain, float* scratch,
                          float* fade, int fadeFrames, const HostBlocks::Reads& reads)
{
    // Real-time: no allocation, no lock, no wait.
    ring.catchUp();
    gauge->noteHostReads(reads.largestBurst, reads.smallestBurst, reads.fillAboveMean, reads.nextReadMs);
    if (!active.load(std::memory_order_acquire) || !playing.load(std::memory_order_acquire))
    {
        gauge->noteConsumed(ring.consumedTotal());
        gauge->notePlaying(false);
        return;
    }
    const auto wanted = static_cast<std::size_t>(2 * numSamples);

    // Too much buffered (a stall, or the steering asked): drop down to the target, fading
    // from where playing stood to where it goes on.
    int faded = 0;
    const bool asked = trimWanted.load(std::memory_order_acquire);
    const std::size_t startTrim = asked ? startTrimFill.load(std::memory_order_relaxed) : 0;
    if (asked)
    {
        trimWanted.store(false, std::memory_order_relaxed);
        startTrimFill.store(0, std::memory_order_relaxed);
    }
    const std::size_t fill = ring.available();
    if ((asked || fill > fillBound.load(std::memory_order_relaxed)) && fade != nullptr)
    {
        const std::size_t target = startTrim > 0 ? startTrim : trimFill.load(std::memory_order_relaxed);
        const auto fadeFloats = static_cast<std::size_t>(2 * std::min(fadeFrames, numSamples));
        if (fadeFloats > 0 && fill > target + fadeFloats)
        {
            const std::size_t drop = (fill - target) & ~std::size_t{1};
            const std::size_t old = ring.read(fade, fadeFloats);
            ring.skip(drop - old);
            faded = static_cast<int>(old / 2);
            trims.fetch_add(1, std::memory_order_relaxed);
        }
    }

    const std::size_t got = ring.read(scratch, wanted);
    const int frames = static_cast<int>(got / 2);
    const int blend = std::min(faded, frames);
    for (int i = 0; i < blend; ++i)
    {
        const float w =
            0.5f - 0.5f * static_cast<float>(std::cos(std::numbers::pi * (i + 0.5) / static_cast<double>(faded)));
        scratch[2 * i] = fade[2 * i] * (1.0f - w) + scratch[2 * i] * w;
        scratch[2 * i + 1] = fade[2 * i + 1] * (1.0f - w) + scratch[2 * i + 1] * w;
    }
    if (numChannels >= 2)
    {
        float* outLeft = channels[0];
        float* outRight = channels[1];
        for (int i = 0; i < frames; ++i)
        {
            outLeft[i] += gain * scratch[2 * i];
            outRight[i] += gain * scratch[2 * i + 1];
        }
    }
    else
    {
        float* out = channels[0];
        for (int i = 0; i < frames; ++i)
            out[i] += gain * (0.5f * (scratch[2 * i] + scratch[2 * i + 1]));
    }
    if (got < wanted)
    {
        playing.store(false, std::memory_order_release);
        underruns.fetch_add(1, std::memory_order_relaxed);
    }
    gauge->noteConsumed(ring.consumedTotal());
    gauge->notePlaying(playing.load(std::memory_order_relaxed));
}

}  // namespace lumbrane
