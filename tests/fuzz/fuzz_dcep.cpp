#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "sctp/dcep.hpp"

using namespace rtc::impl;

// The input is one message received on a data channel's stream with the DCEP PPID.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    dcep::Open open;
    try
    {
        open = dcep::decodeOpen(reinterpret_cast<const rtc::byte*>(data), size);
    }
    catch (const std::invalid_argument&)
    {
        return 0;
    }
    // What decodes encodes again, and decodes to the same channel.
    const auto encoded = dcep::encodeOpen(open);
    const auto again = dcep::decodeOpen(encoded.data(), encoded.size());
    if (again.label != open.label || again.protocol != open.protocol || again.priority != open.priority ||
        again.reliability.unordered != open.reliability.unordered ||
        again.reliability.maxPacketLifeTime != open.reliability.maxPacketLifeTime ||
        again.reliability.maxRetransmits != open.reliability.maxRetransmits)
        std::abort();
    return 0;
}
