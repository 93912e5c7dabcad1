#include "rtp/rtpwire.hpp"

#include <chrono>

namespace rtc::impl::rtp {

std::optional<size_t> rtpHeaderLength(const byte* data, size_t size)
{
    if (size < 12)
        return std::nullopt;
    const unsigned first = std::to_integer<unsigned>(data[0]);
    size_t length = 12 + 4 * (first & 0x0f);
    if (length > size)
        return std::nullopt;
    if (first & 0x10)
    {
        if (length + 4 > size)
            return std::nullopt;
        length += 4 + 4 * size_t(read16(data + length + 2));
        if (length > size)
            return std::nullopt;
    }
    return length;
}

std::uint64_t ntpNow()
{
    constexpr std::uint64_t unixToNtp = 2208988800ull;
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
    const std::uint64_t seconds = std::uint64_t(micros / 1000000) + unixToNtp;
    const std::uint64_t fraction = (std::uint64_t(micros % 1000000) << 32) / 1000000;
    return (seconds << 32) | fraction;
}

}  // namespace rtc::impl::rtp
