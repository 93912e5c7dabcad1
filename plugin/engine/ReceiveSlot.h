#pragma once

#include <atomic>
#include <cstdint>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "engine/CaptureBuffer.h"
#include "engine/HostBlocks.h"
#include "engine/SampleRing.h"
#include "engine/StreamResampler.h"
#include "net/PlayoutGauge.h"

namespace lumbrane {

// One incoming stream: resampled to the host rate by the networking thread, buffered in its
// ring and read by the mixer on the audio thread. The engine's slot-registry mutex guards
// everything but the atomics and the ring's consumer side.
//
// Its fill is held at its target by steering the resampling speed a little (at most
// maxCorrection, slewed), so a sender whose clock runs apart from the host's neither empties
// nor overfills the ring. What a stalled host leaves buffered beyond the target is dropped by
// the mixer behind a short crossfade.
struct ReceiveSlot
{
    // Two and a half seconds at 48 kHz: a host that stalls for two still finds one piece.
    static constexpr std::size_t ringFloats = 262144;
    // Speed change per second of buffering error, and per second squared of its integral.
    // The integral learns the drift, so the direct part can stay small: what the fill seen
    // at a call owes to where the host's blocks fall then hardly moves the speed (a slow,
    // faint wow otherwise). Damped at 0.7, the loop settles in about a minute.
    static constexpr double correctionGain = 0.05;
    static constexpr double integralGain = 0.0013;
    // 1500 ppm (2.6 cents): no ear hears it as pitch, and it is well past two sound cards' drift.
    static constexpr double maxCorrection = 0.0015;
    // How fast the correction may move, per second.
    static constexpr double correctionSlew = 0.001;
    // Averaging time of each of the two stages that smooth the measured fill, seconds. The
    // fill seen after each write ripples with where the host's blocks fall; two stages keep
    // that ripple out of the speed (where it would be a faint wow).
    static constexpr double fillSmoothing = 0.3;
    static constexpr double crossfadeMs = 5.0;
    static constexpr double trimCushionMs = 2.5;
    // The frame lengths a stream may announce.
    static constexpr int minFrameMs = 1;
    static constexpr int maxFrameMs = 120;
    // An adaptive slot's jitter is a plain mean over its first gaps between arrivals, then a
    // running mean over about as many; it starts playing only once it has measured this many,
    // so its first fill already holds the path's jitter.
    static constexpr int jitterWindow = 16;
    static constexpr int gapsBeforeStart = 16;

    struct Received
    {
        // Floats buffered before this call's audio, for the statistics.
        std::size_t fillBefore = 0;
        // The target this call set (adaptive slots), ms.
        double targetMs = 0.0;
    };

    ReceiveSlot();

    // Registry side, under the engine's mutex.
    // Takes the slot for a stream sent in `mode` (frameMs <= 0: the mode's), at host `rate`.
    void claim(const std::string& id, const std::string& streamName, int mode, int frameMs, double rate);
    void release();
    // One call of decoded 48 kHz audio. nowMs times the arrival; fixedTargetMs > 0 is the
    // user's target for adaptive slots.
    Received receive(const float* samples, int frames, double rate, double nowMs, int fixedTargetMs);

    // Audio thread: adds up to numSamples frames (scratch holds 2 x numSamples floats, fade
    // 2 x fadeFrames) into one or two output channels; reads tells how the host calls.
    void mixInto(float* const* channels, int numChannels, int numSamples, float gain, float* scratch, float* fade,
                 int fadeFrames, const HostBlocks::Reads& reads);

    // What a host that reads up to burstMs at once adds to a slot's fill: the fill must still
    // hold a burst when one comes, beyond what a host reading within a frame needs.
    static double burstAllowanceMs(double burstMs, double frameMs);
    // Of a burst allowance, what the average fill the steering holds takes.
    double steerAllowanceMs(double allowanceMs) const;

    std::atomic<bool> active{false};
    // The mixer reads the slot; set when the fill reaches startFill, cleared on a short read.
    std::atomic<bool> playing{false};
    std::size_t startFill = 0;
    // The average fill the steering holds: below startFill by half the host's burst allowance,
    // since the fill falls by a burst at each host read and climbs back between them.
    std::size_t steerFill = 0;
    // Of startFill, what the host's bursts add.
    std::size_t burstFill = 0;
    // What the fill is held at; beyond fillBound the mixer drops what is buffered down to
    // trimFill (trimCushionMs above the target, a cushion the steering then takes back).
    std::atomic<std::size_t> targetFill{0};
    std::atomic<std::size_t> fillBound{0};
    std::atomic<std::size_t> trimFill{0};
    // Set by the receiving side when the fill stays well above its target.
    std::atomic<bool> trimWanted{false};
    // Set with trimWanted when a slot starts with more than its target: nothing has been heard
    // yet, so the drop leaves what a start at the target would (0: none asked).
    std::atomic<std::size_t> startTrimFill{0};
    // Drops the mixer made; the receiving side restarts its average on each.
    std::atomic<int> trims{0};
    SampleRing ring;
    StreamResampler resampler;
    // Host-rate frames owed to the ring beyond the whole frames made so far.
    double owedFrames = 0.0;
    // Relative speed-up of the stream's playout (0 = the nominal rate ratio).
    double correction = 0.0;
    // The drift the integral has learnt, as a speed-up.
    double driftCorrection = 0.0;
    double smoothedFill = 0.0;
    double smootherFill = 0.0;
    // The same two stages over what the link holds back behind a missing packet.
    double smoothedWaiting = 0.0;
    double smootherWaiting = 0.0;
    // Frames written since the claim, and a smooth model of the mixer's consumption on the
    // arrival clock: read at a call, the consumption jumps with where the host's blocks fall,
    // which as the clocks slide past each other would come out as a slow wow.
    double writtenFrames = 0.0;
    double consumedModel = 0.0;
    double consumedRate = 0.0;
    double lastSteerMs = 0.0;
    bool haveFill = false;
    int seenTrims = 0;
    std::vector<float> interleaved;
    std::string connectionId;
    std::string name;
    double expectedIntervalMs = 20.0;
    double jitterMs = 0.0;
    double lastArrivalMs = 0.0;
    bool haveArrival = false;
    // Gaps between calls since the claim, and of those, the ones the jitter was measured from.
    int gapsSeen = 0;
    int gapsMeasured = 0;
    // The gauge's count of frames the link handed after giving up on a packet, already seen.
    std::uint64_t seenReleased = 0;
    bool adaptive = false;
    double frameMs = 20.0;
    double targetMs = 80.0;
    double baseTargetMs = 80.0;
    double minTargetMs = 40.0;
    double maxTargetMs = 200.0;
    std::atomic<int> underruns{0};
    int seenUnderruns = 0;
    // What the ring holds, for the incoming link that feeds it; the same object for the
    // slot's life, so the audio thread writes it through a pointer that never changes.
    const std::shared_ptr<PlayoutGauge> gauge = std::make_shared<PlayoutGauge>();
    // The gauge's count of packets that came after their frame was concealed, already answered.
    int seenMissedLate = 0;
    CaptureBuffer capture;

private:
    // startFill and the fills that follow it, for a target (ms) and the host's bursts.
    void setFills(double target, double rate);
    void steer(double heldFrames, double waitingFrames, double rate, int frames, double target, double nowMs);
};

}  // namespace lumbrane
