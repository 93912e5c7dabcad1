#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "net/BinaryPack.h"

using lumbrane::BinaryPack;

namespace {

// Whatever decodes must encode, and its encoding must decode to the same encoding.
void checkReencodes(const nlohmann::json& value)
{
    BinaryPack::Bytes first;
    BinaryPack::encode(value, first);
    BinaryPack::Bytes second;
    BinaryPack::encode(BinaryPack::decode(first.data(), first.size()), second);
    if (first != second)
        std::abort();
}

}  // namespace

// The whole input is one received message; then, split into messages of two length bytes
// (low first) and their bytes, it is what one link receives, fed through its assembler.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    try
    {
        checkReencodes(BinaryPack::decode(data, size));
    }
    catch (const std::runtime_error&)
    {
    }

    BinaryPack::ChunkAssembler assembler;
    size_t at = 0;
    while (size - at >= 2)
    {
        const size_t claimed = data[at] | (size_t{data[at + 1]} << 8);
        at += 2;
        const size_t length = std::min(claimed, size - at);
        std::optional<nlohmann::json> message;
        try
        {
            message = assembler.feed(BinaryPack::decode(data + at, length));
        }
        catch (const std::runtime_error&)
        {
        }
        at += length;
        if (message)
            checkReencodes(*message);
        if (assembler.pendingMessages() > BinaryPack::ChunkAssembler::maxPendingMessages ||
            assembler.pendingBytes() > BinaryPack::ChunkAssembler::maxPendingBytes)
            std::abort();
    }
    return 0;
}
