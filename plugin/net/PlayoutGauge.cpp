/*
 * Converts the gauge's raw counts into milliseconds and keeps the per-thread pointer by which a
 * buffer names its gauge. The figures are separate atomics, so a reader gets no joint snapshot of
 * them.
 */
#include "net/PlayoutGauge.h"

namespace lumbrane {
namespace {

// Points at the caller's own shared_ptr and holds no reference, so it must be cleared before that
// pointer goes away.
thread_local const std::shared_ptr<PlayoutGauge>* offeredGauge = nullptr;

}  // namespace

double PlayoutGauge::msPerFloat() const
{
    const double hostRate = rate.load(std::memory_order_relaxed);
    // A second holds two floats per frame, hence 1000 / (2 * rate). At 48000 Hz, 1920 floats make
    // 20 ms.
    return hostRate > 0.0 ? 500.0 / hostRate : 0.0;
}

double PlayoutGauge::heldMs() const
{
    // Consumed first: it never passes what was written before it, so the difference is never negative.
    const std::uint64_t out = consumed.load(std::memory_order_acquire);
    const std::uint64_t in = written.load(std::memory_order_acquire);
    return in > out ? static_cast<double>(in - out) * msPerFloat() : 0.0;
}

double PlayoutGauge::burstMs() const
{
    // Bursts are counted in frames, so they are doubled into floats first: 480 frames at 48000 Hz
    // give 10 ms.
    return 2.0 * burst.load(std::memory_order_relaxed) * msPerFloat();
}

double PlayoutGauge::fillAboveMeanMs() const
{
    return 2.0 * aboveMean.load(std::memory_order_relaxed) * msPerFloat();
}

bool PlayoutGauge::hostRegular() const
{
    const int most = burst.load(std::memory_order_relaxed);
    return most > 0 && smallestBurst.load(std::memory_order_relaxed) == most;
}

double PlayoutGauge::targetMs() const
{
    return static_cast<double>(target.load(std::memory_order_relaxed)) * msPerFloat();
}

void PlayoutGauge::offer(const std::shared_ptr<PlayoutGauge>& gauge)
{
    offeredGauge = &gauge;
}

void PlayoutGauge::clearOffer()
{
    offeredGauge = nullptr;
}

const std::shared_ptr<PlayoutGauge>* PlayoutGauge::offered()
{
    return offeredGauge;
}

}  // namespace lumbrane
