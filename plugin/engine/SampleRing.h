#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace lumbrane {

// Lock-free single-producer, single-consumer ring of floats. write is the producer's,
// read the consumer's; reset and discard only while the consumer does not run.
class SampleRing
{
public:
    SampleRing() = default;
    SampleRing(const SampleRing&) = delete;
    SampleRing& operator=(const SampleRing&) = delete;

    // Sizes the storage to the smallest power of two >= minCapacity (at least 1) and empties it.
    void reset(std::size_t minCapacity);

    // Stores as many of the n floats as fit; the ones that do not fit are dropped.
    std::size_t write(const float* src, std::size_t n);

    // Moves up to n buffered floats into dst; dst beyond the returned count is untouched.
    std::size_t read(float* dst, std::size_t n);

    std::size_t available() const;
    // The consumer's: drops everything buffered.
    void discard();
    // The consumer's: drops up to n of the oldest buffered floats; returns how many.
    std::size_t skip(std::size_t n);
    // The producer's: everything written so far is dropped. The consumer skips it at its next
    // read, so a read already running on the old samples is not undone.
    void discardWritten();
    // The consumer's: moves past what discardWritten dropped, so the producer may use that
    // space again. Until the consumer does, the dropped floats still take their room.
    void catchUp();

    std::size_t capacity() const { return buffer.size(); }
    // Floats written since the last reset, and floats read, skipped or dropped since then:
    // from any thread, their difference is what the ring holds.
    std::uint64_t writtenTotal() const { return writeCount.load(std::memory_order_acquire); }
    std::uint64_t consumedTotal() const;

private:
    std::vector<float> buffer;
    std::size_t mask = 0;
    // Apart, so the two sides do not share a cache line.
    alignas(64) std::atomic<std::uint64_t> writeCount{0};
    alignas(64) std::atomic<std::uint64_t> readCount{0};
    // Set by discardWritten: the consumer's next read starts no earlier than this.
    alignas(64) std::atomic<std::uint64_t> skipTo{0};
};

}  // namespace lumbrane
