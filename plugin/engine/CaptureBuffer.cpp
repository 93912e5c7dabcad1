#include "engine/CaptureBuffer.h"

#include <algorithm>
#include <thread>

namespace lumbrane {

void CaptureBuffer::append(const float* data, int frames)
{
    // Real-time: no allocation, no lock, no wait.
    // busy goes up before armed is read; disarm lowers armed before it reads busy. With both
    // sequentially consistent, either this sees the disarm or the disarm sees this copy.
    busy.store(true, std::memory_order_seq_cst);
    if (data != nullptr && frames > 0 && armed.load(std::memory_order_seq_cst))
    {
        const std::size_t size = samples.size();
        const std::size_t pos = writePos.load(std::memory_order_relaxed);
        if (pos >= size)
        {
            armed.store(false, std::memory_order_release);
        }
        else
        {
            const std::size_t n = std::min(size - pos, static_cast<std::size_t>(channels) * static_cast<std::size_t>(frames));
            std::copy_n(data, n, samples.data() + pos);
            writePos.store(pos + n, std::memory_order_release);
            if (pos + n >= size)
                armed.store(false, std::memory_order_release);
        }
    }
    busy.store(false, std::memory_order_release);
}

void CaptureBuffer::disarm()
{
    armed.store(false, std::memory_order_seq_cst);
    // An append copies one block at most; it never waits, so this is short.
    while (busy.load(std::memory_order_seq_cst))
        std::this_thread::yield();
}

void CaptureBuffer::resize(std::size_t floats, int channelCount)
{
    disarm();
    samples.resize(floats, 0.0f);
    channels = std::max(1, channelCount);
    writePos.store(0, std::memory_order_release);
}

void CaptureBuffer::arm()
{
    // A tap still armed from the last capture may be inside append.
    disarm();
    writePos.store(0, std::memory_order_release);
    armed.store(true, std::memory_order_seq_cst);
}

std::vector<float> CaptureBuffer::copyWritten() const
{
    const std::size_t n = std::min(written(), samples.size());
    return std::vector<float>(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(n));
}

}  // namespace lumbrane
