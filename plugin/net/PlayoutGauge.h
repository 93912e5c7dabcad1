#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace lumbrane {

// What the playout buffer behind an incoming link still holds, kept by the buffer's owner and
// read by the link without a lock, so the link waits for a late packet exactly as long as the
// buffer can ride it out. Each figure has one writer: the buffer's producer, its consumer (the
// audio thread; stores only), or the link.
//
// The callbacks between a link and its buffer carry only samples, so the buffer that takes a
// frame names its gauge on the calling thread (offer) while it takes it; the link picks that up
// when the call returns. A frame that found no buffer leaves the link without a gauge.
class PlayoutGauge
{
public:
    // Producer: the ring's written total after a write, in floats (interleaved stereo).
    void noteWritten(std::uint64_t floats) { written.store(floats, std::memory_order_release); }
    // Consumer: the ring's consumed total (read, skipped or discarded).
    void noteConsumed(std::uint64_t floats) { consumed.store(floats, std::memory_order_release); }
    // Consumer: how the host reads: the most and the fewest frames it read in one burst lately
    // (calls back to back count as one), and when its next read is due by the host's clock (ms,
    // the link's clock; 0: unknown).
    void noteHostReads(int largestBurstFrames, int smallestBurstFrames, double aboveMeanFrames, double nextReadMs)
    {
        aboveMean.store(aboveMeanFrames, std::memory_order_relaxed);
        burst.store(largestBurstFrames, std::memory_order_relaxed);
        smallestBurst.store(smallestBurstFrames, std::memory_order_relaxed);
        nextRead.store(nextReadMs, std::memory_order_relaxed);
    }
    // Either side: the buffer plays (its consumer takes from it) or fills up to start.
    void notePlaying(bool on) { playingNow.store(on, std::memory_order_release); }
    // Producer: the host rate and the fill the buffer is held at, in floats.
    void noteFormat(double hostRate, std::size_t targetFloats)
    {
        rate.store(hostRate, std::memory_order_relaxed);
        target.store(targetFloats, std::memory_order_relaxed);
    }

    // Producer: how long a gap may hold up the buffer while it fills up to start, ms.
    void noteFillWait(double ms) { fillWait.store(ms, std::memory_order_relaxed); }
    double fillWaitMs() const { return fillWait.load(std::memory_order_relaxed); }

    // Link: the audio it holds back for the buffer behind a missing packet, that packet
    // counted (it comes, or is made up), ms. The buffer counts it as its own: a wait is no
    // reason to play slower.
    void noteWaiting(double ms) { waiting.store(ms, std::memory_order_relaxed); }
    double waitingMs() const { return waiting.load(std::memory_order_relaxed); }

    // Link: a packet given up on because the buffer ran low came after all; the buffer's owner
    // may lengthen its target as after running dry.
    void noteMissedLate() { missed.fetch_add(1, std::memory_order_relaxed); }
    int missedLate() const { return missed.load(std::memory_order_relaxed); }

    // Link: a frame it hands over comes from giving up on a packet (its concealment, or one held
    // behind it); noted before the frame is handed.
    void noteReleased() { released.fetch_add(1, std::memory_order_relaxed); }
    std::uint64_t releasedFrames() const { return released.load(std::memory_order_relaxed); }

    // Link: a frame it handed over was made up (concealed or rebuilt from FEC).
    void noteConcealed() { concealed.fetch_add(1, std::memory_order_relaxed); }
    std::uint64_t concealedFrames() const { return concealed.load(std::memory_order_relaxed); }

    bool playing() const { return playingNow.load(std::memory_order_acquire); }
    // Audio buffered ahead of the consumer, ms.
    double heldMs() const;
    // The largest burst the host reads at once, ms (0 before it has read).
    double burstMs() const;
    // When the host's next read is due: once what its latest burst read has played (0: unknown).
    double nextReadMs() const { return nextRead.load(std::memory_order_relaxed); }
    // The host reads bursts of one size, one burst's length apart (a fixed block, or a period
    // always split the same way).
    bool hostRegular() const;
    // How far the fill stands just before a host read above its average over time, ms.
    double fillAboveMeanMs() const;
    double targetMs() const;

    // The buffer taking a frame on this thread names its gauge; valid until the call returns.
    static void offer(const std::shared_ptr<PlayoutGauge>& gauge);
    static void clearOffer();
    static const std::shared_ptr<PlayoutGauge>* offered();

private:
    double msPerFloat() const;

    std::atomic<std::uint64_t> written{0};
    std::atomic<std::uint64_t> consumed{0};
    std::atomic<int> burst{0};
    std::atomic<int> smallestBurst{0};
    std::atomic<double> aboveMean{0.0};
    std::atomic<double> nextRead{0.0};
    std::atomic<bool> playingNow{false};
    std::atomic<double> rate{48000.0};
    std::atomic<std::size_t> target{0};
    std::atomic<double> fillWait{0.0};
    std::atomic<double> waiting{0.0};
    std::atomic<int> missed{0};
    std::atomic<std::uint64_t> concealed{0};
    std::atomic<std::uint64_t> released{0};
};

}  // namespace lumbrane
