#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <utility>

#include "net/BinaryPack.h"

using lumbrane::BinaryPack;
using nlohmann::json;

namespace {

enum Flags : uint8_t
{
    fractionalIndex = 1,
    indexAsFloat = 2,
    negativeTotal = 4,
    idBeyond32Bits = 8,
    dataAsString = 16,
    noIndex = 32,
    noTotal = 64,
    notAFrame = 128,
};

BinaryPack::Bytes encoded(const json& value)
{
    BinaryPack::Bytes out;
    BinaryPack::encode(value, out);
    return out;
}

}  // namespace

// Each operation is five bytes (flags, id, index, total, length) and that many data bytes:
// a chunk frame, well-formed or not as the flags say, fed to one assembler. A model keeps the
// latest slice of every valid frame, to check what each completed message holds.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    BinaryPack::ChunkAssembler assembler;
    std::map<uint32_t, std::map<uint32_t, BinaryPack::Bytes>> model;
    size_t at = 0;
    while (size - at >= 5)
    {
        const uint8_t flags = data[at];
        const uint32_t id = data[at + 1];
        const uint32_t n = data[at + 2] % 16;
        const uint32_t total = data[at + 3] % 16;
        at += 5;
        const size_t length = std::min<size_t>(data[at - 1], size - at);
        BinaryPack::Bytes slice(data + at, data + at + length);
        at += length;

        json frame = json::object();
        frame[flags & notAFrame ? "peerData" : "__peerData"] =
            flags & idBeyond32Bits ? json(uint64_t{id} + (uint64_t{1} << 32)) : json(id);
        if (!(flags & noIndex))
            frame["n"] = flags & fractionalIndex ? json(n + 0.5)
                         : flags & indexAsFloat  ? json(double(n))
                                                 : json(n);
        if (!(flags & noTotal))
            frame["total"] = flags & negativeTotal ? json(-int64_t{total}) : json(total);
        frame["data"] = flags & dataAsString ? json(std::string(slice.begin(), slice.end()))
                                             : json::binary(slice);

        const uint32_t index = flags & noIndex ? 0 : n;
        const bool indexValid = (flags & noIndex) || !(flags & fractionalIndex);
        const bool totalValid = !(flags & (noTotal | negativeTotal)) && total > 0;
        const bool valid = !(flags & (idBeyond32Bits | dataAsString)) && indexValid && totalValid &&
                           index < total;

        const size_t heldBefore = assembler.pendingMessages();
        const size_t bytesBefore = assembler.pendingBytes();
        const auto result = assembler.feed(frame);
        if (flags & notAFrame)
        {
            if (!result || encoded(*result) != encoded(frame))
                std::abort();
            continue;
        }
        if (!valid)
        {
            if (result || assembler.pendingMessages() != heldBefore ||
                assembler.pendingBytes() != bytesBefore)
                std::abort();
            continue;
        }

        model[id][index] = std::move(slice);
        if (result)
        {
            BinaryPack::Bytes joined;
            for (uint32_t i = 0; i < total; ++i)
            {
                const auto held = model[id].find(i);
                if (held == model[id].end())
                    std::abort();
                joined.insert(joined.end(), held->second.begin(), held->second.end());
            }
            if (encoded(*result) != encoded(BinaryPack::decode(joined.data(), joined.size())))
                std::abort();
            model.erase(id);
        }
        if (assembler.pendingMessages() > BinaryPack::ChunkAssembler::maxPendingMessages ||
            assembler.pendingBytes() > BinaryPack::ChunkAssembler::maxPendingBytes)
            std::abort();
    }
    return 0;
}
