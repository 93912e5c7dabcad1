/*
 * Passes float samples from one producer thread to one consumer thread without locks. Both
 * positions are running totals since the last reset and are masked only to index the buffer, so
 * written minus read is the fill level and a full ring cannot look empty. write publishes samples
 * through writeCount, and read hands their space back through readCount. The producer never moves
 * readCount itself: discardWritten leaves a mark in skipTo, which read, skip and catchUp turn into
 * a new read position.
 */
#include "engine/SampleRing.h"

#include <algorithm>
#include <bit>
#include <stdexcept>

namespace lumbrane {

void SampleRing::reset(std::size_t minCapacity)
{
    constexpr std::size_t largest = std::size_t{1} << (sizeof(std::size_t) * 8 - 2);
    if (minCapacity > largest)
        throw std::length_error("sample ring too large");
    // A power of two lets a mask replace the modulo: a request of 48000 gives 65536 slots and the
    // mask 65535, a request of 0 gives one slot.
    const std::size_t size = std::bit_ceil(std::max<std::size_t>(minCapacity, 1));
    buffer.assign(size, 0.0f);
    mask = size - 1;
    writeCount.store(0, std::memory_order_relaxed);
    skipTo.store(0, std::memory_order_relaxed);
    readCount.store(0, std::memory_order_release);
}

std::size_t SampleRing::write(const float* src, std::size_t n)
{
    // Real-time: no allocation, no lock, no wait.
    const std::uint64_t r = readCount.load(std::memory_order_acquire);
    const std::uint64_t w = writeCount.load(std::memory_order_relaxed);
    // Counted from readCount, not skipTo: marked samples keep their room because the consumer may
    // be copying them right now. Before the first reset the size is 0, so nothing is accepted.
    const std::size_t space = buffer.size() - static_cast<std::size_t>(w - r);
    const std::size_t count = std::min(n, space);
    if (count == 0)
        return 0;
    // The copy may wrap: with 8 slots, w at 14 and 5 floats, start is 6, so 2 floats go to the end
    // and 3 to the front.
    const std::size_t start = static_cast<std::size_t>(w) & mask;
    const std::size_t first = std::min(count, buffer.size() - start);
    std::copy_n(src, first, buffer.data() + start);
    std::copy_n(src + first, count - first, buffer.data());
    writeCount.store(w + count, std::memory_order_release);
    return count;
}

std::size_t SampleRing::read(float* dst, std::size_t n)
{
    // Real-time: no allocation, no lock, no wait.
    const std::uint64_t w = writeCount.load(std::memory_order_acquire);
    const std::uint64_t r = std::max(readCount.load(std::memory_order_relaxed), skipTo.load(std::memory_order_acquire));
    // The mark can lie past the w loaded above; the inner min makes that 0 instead of an unsigned
    // underflow.
    const std::size_t count = std::min(n, static_cast<std::size_t>(w - std::min(r, w)));
    if (count == 0)
    {
        // Even an empty read gives the producer back the space a discard freed.
        if (r > readCount.load(std::memory_order_relaxed) && r <= w)
            readCount.store(r, std::memory_order_release);
        return 0;
    }
    const std::size_t start = static_cast<std::size_t>(r) & mask;
    const std::size_t first = std::min(count, buffer.size() - start);
    std::copy_n(buffer.data() + start, first, dst);
    std::copy_n(buffer.data(), count - first, dst + first);
    readCount.store(r + count, std::memory_order_release);
    return count;
}

std::size_t SampleRing::available() const
{
    // Real-time: no allocation, no lock, no wait.
    const std::uint64_t r = std::max(readCount.load(std::memory_order_acquire), skipTo.load(std::memory_order_acquire));
    const std::uint64_t w = writeCount.load(std::memory_order_acquire);
    return static_cast<std::size_t>(w - std::min(r, w));
}

std::uint64_t SampleRing::consumedTotal() const
{
    // Real-time: no allocation, no lock, no wait.
    return std::max(readCount.load(std::memory_order_acquire), skipTo.load(std::memory_order_acquire));
}

void SampleRing::discard()
{
    readCount.store(writeCount.load(std::memory_order_acquire), std::memory_order_release);
}

std::size_t SampleRing::skip(std::size_t n)
{
    // Real-time: no allocation, no lock, no wait.
    const std::uint64_t w = writeCount.load(std::memory_order_acquire);
    const std::uint64_t r = std::max(readCount.load(std::memory_order_relaxed), skipTo.load(std::memory_order_acquire));
    const std::size_t count = std::min(n, static_cast<std::size_t>(w - std::min(r, w)));
    readCount.store(r + count, std::memory_order_release);
    return count;
}

void SampleRing::catchUp()
{
    // Real-time: no allocation, no lock, no wait.
    const std::uint64_t skip = skipTo.load(std::memory_order_acquire);
    if (skip > readCount.load(std::memory_order_relaxed))
        readCount.store(skip, std::memory_order_release);
}

void SampleRing::discardWritten()
{
    // Real-time: no allocation, no lock, no wait.
    skipTo.store(writeCount.load(std::memory_order_relaxed), std::memory_order_release);
}

}  // namespace lumbrane
