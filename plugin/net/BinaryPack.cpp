#include "net/BinaryPack.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "net/JsonRead.h"
#include "net/Log.h"

namespace lumbrane {

using nlohmann::json;

namespace {

constexpr double maxExactInteger = 9007199254740992.0;  // 2^53

// Each level of map keys that are maps escapes the level inside it again, so their JSON text
// grows exponentially with depth: a few hundred input bytes would claim gigabytes.
constexpr size_t maxKeyText = 256;

[[noreturn]] void truncated()
{
    throw std::runtime_error("binarypack: truncated input");
}

// "n" and "total" count as 0 when missing or not numbers; a number that is not a whole number
// from 0 to 2^32 - 1 makes the frame invalid.
std::optional<uint32_t> frameField(const json& frame, const char* key)
{
    const json* field = readField(frame, key);
    if (!field || !field->is_number())
        return 0u;
    return readUint32(frame, key);
}

}  // namespace

class BinaryPack::Reader
{
public:
    Reader(const uint8_t* data, size_t size) : data(data), size(size) {}

    json readValue(int depth);

private:
    json readArray(size_t n, int depth);
    json readMap(size_t n, int depth);
    json readRaw(size_t n);
    json readString(size_t n);
    uint8_t readU8();
    uint16_t readU16();
    uint32_t readU32();
    uint64_t readU64();

    const uint8_t* take(size_t n)
    {
        if (n > size - position)
            truncated();
        const uint8_t* at = data + position;
        position += n;
        return at;
    }

    const uint8_t* data;
    size_t size;
    size_t position = 0;
};

uint8_t BinaryPack::Reader::readU8()
{
    return *take(1);
}

uint16_t BinaryPack::Reader::readU16()
{
    const uint8_t* p = take(2);
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

uint32_t BinaryPack::Reader::readU32()
{
    const uint8_t* p = take(4);
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

uint64_t BinaryPack::Reader::readU64()
{
    const uint64_t high = readU32();
    return (high << 32) | readU32();
}

json BinaryPack::Reader::readRaw(size_t n)
{
    const uint8_t* p = take(n);
    return json::binary(json::binary_t::container_type(p, p + n));
}

json BinaryPack::Reader::readString(size_t n)
{
    const uint8_t* p = take(n);
    return std::string(reinterpret_cast<const char*>(p), n);
}

json BinaryPack::Reader::readArray(size_t n, int depth)
{
    if (depth >= maxDepth)
        throw std::runtime_error("binarypack: nesting too deep");
    // Grown one element at a time: n is only a claim until the input supplies the elements.
    json array = json::array();
    for (size_t i = 0; i < n; ++i)
        array.push_back(readValue(depth + 1));
    return array;
}

json BinaryPack::Reader::readMap(size_t n, int depth)
{
    if (depth >= maxDepth)
        throw std::runtime_error("binarypack: nesting too deep");
    json object = json::object();
    for (size_t i = 0; i < n; ++i)
    {
        json key = readValue(depth + 1);
        json value = readValue(depth + 1);
        if (key.is_string())
        {
            object[key.get_ref<const std::string&>()] = std::move(value);
            continue;
        }
        std::string text = key.dump(-1, ' ', false, json::error_handler_t::replace);
        if (text.size() > maxKeyText)
            throw std::runtime_error("binarypack: map key too long");
        object[std::move(text)] = std::move(value);
    }
    return object;
}

json BinaryPack::Reader::readValue(int depth)
{
    const uint8_t type = readU8();
    if (type <= 0x7f)
        return static_cast<uint64_t>(type);
    if (type >= 0xe0)
        return static_cast<int64_t>(type) - 256;
    if (type <= 0x8f)
        return readMap(type - 0x80, depth);
    if (type <= 0x9f)
        return readArray(type - 0x90, depth);
    if (type <= 0xaf)
        return readRaw(type - 0xa0);
    if (type <= 0xbf)
        return readString(type - 0xb0);

    switch (type)
    {
        case 0xc0:
        case 0xc1: return nullptr;
        case 0xc2: return false;
        case 0xc3: return true;
        case 0xca: return static_cast<double>(std::bit_cast<float>(readU32()));
        case 0xcb: return std::bit_cast<double>(readU64());
        case 0xcc: return static_cast<uint64_t>(readU8());
        case 0xcd: return static_cast<uint64_t>(readU16());
        case 0xce: return static_cast<uint64_t>(readU32());
        case 0xcf: return readU64();
        case 0xd0: return static_cast<int64_t>(static_cast<int8_t>(readU8()));
        case 0xd1: return static_cast<int64_t>(static_cast<int16_t>(readU16()));
        case 0xd2: return static_cast<int64_t>(static_cast<int32_t>(readU32()));
        case 0xd3: return static_cast<int64_t>(readU64());
        case 0xd8: return readString(readU16());
        case 0xd9: return readString(readU32());
        case 0xda: return readRaw(readU16());
        case 0xdb: return readRaw(readU32());
        case 0xdc: return readArray(readU16(), depth);
        case 0xdd: return readArray(readU32(), depth);
        case 0xde: return readMap(readU16(), depth);
        case 0xdf: return readMap(readU32(), depth);
        default: throw std::runtime_error("binarypack: unknown type byte");
    }
}

json BinaryPack::decode(const uint8_t* data, size_t size)
{
    Reader reader(data, size);
    return reader.readValue(0);
}

void BinaryPack::writeU8(uint8_t v, Bytes& out)
{
    out.push_back(v);
}

void BinaryPack::writeU32(uint32_t v, Bytes& out)
{
    writeU8(static_cast<uint8_t>(v >> 24), out);
    writeU8(static_cast<uint8_t>(v >> 16), out);
    writeU8(static_cast<uint8_t>(v >> 8), out);
    writeU8(static_cast<uint8_t>(v), out);
}

void BinaryPack::writeU64(uint64_t v, Bytes& out)
{
    writeU32(static_cast<uint32_t>(v >> 32), out);
    writeU32(static_cast<uint32_t>(v), out);
}

void BinaryPack::writeInteger(int64_t v, Bytes& out)
{
    if (v >= -32 && v <= 127)
    {
        writeU8(static_cast<uint8_t>(v), out);
    }
    else if (v >= 0 && v <= 0xff)
    {
        writeU8(0xcc, out);
        writeU8(static_cast<uint8_t>(v), out);
    }
    else if (v >= -128 && v < 0)
    {
        writeU8(0xd0, out);
        writeU8(static_cast<uint8_t>(v), out);
    }
    else if (v >= 0 && v <= 0xffff)
    {
        writeU8(0xcd, out);
        writeU8(static_cast<uint8_t>(v >> 8), out);
        writeU8(static_cast<uint8_t>(v), out);
    }
    else if (v >= -32768 && v < 0)
    {
        writeU8(0xd1, out);
        writeU8(static_cast<uint8_t>(v >> 8), out);
        writeU8(static_cast<uint8_t>(v), out);
    }
    else if (v >= 0 && v <= 0xffffffffLL)
    {
        writeU8(0xce, out);
        writeU32(static_cast<uint32_t>(v), out);
    }
    else if (v >= -2147483648LL && v < 0)
    {
        writeU8(0xd2, out);
        writeU32(static_cast<uint32_t>(v), out);
    }
    else
    {
        writeU8(0xd3, out);
        writeU64(static_cast<uint64_t>(v), out);
    }
}

void BinaryPack::writeHeader(uint8_t fixBase, uint8_t form16, uint8_t form32, size_t n, Bytes& out)
{
    if (n <= 15)
    {
        writeU8(static_cast<uint8_t>(fixBase + n), out);
    }
    else if (n <= 0xffff)
    {
        writeU8(form16, out);
        writeU8(static_cast<uint8_t>(n >> 8), out);
        writeU8(static_cast<uint8_t>(n), out);
    }
    else if (n <= 0xffffffffULL)
    {
        writeU8(form32, out);
        writeU32(static_cast<uint32_t>(n), out);
    }
    else
    {
        // A 32-bit count would silently cut the value short.
        throw std::runtime_error("binarypack: value too long");
    }
}

void BinaryPack::writeString(const std::string& text, Bytes& out)
{
    writeHeader(0xb0, 0xd8, 0xd9, text.size(), out);
    out.insert(out.end(), text.begin(), text.end());
}

void BinaryPack::writeRaw(const uint8_t* data, size_t size, Bytes& out)
{
    writeHeader(0xa0, 0xda, 0xdb, size, out);
    out.insert(out.end(), data, data + size);
}

void BinaryPack::encodeValue(const json& value, Bytes& out)
{
    switch (value.type())
    {
        case json::value_t::null: writeU8(0xc0, out); break;
        case json::value_t::boolean: writeU8(value.get<bool>() ? 0xc3 : 0xc2, out); break;
        case json::value_t::number_integer: writeInteger(value.get<int64_t>(), out); break;
        case json::value_t::number_unsigned:
        {
            const auto v = value.get<uint64_t>();
            // Above 2^63 - 1 the signed form would read back as a negative number.
            if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            {
                writeU8(0xcf, out);
                writeU64(v, out);
            }
            else
            {
                writeInteger(static_cast<int64_t>(v), out);
            }
            break;
        }
        case json::value_t::number_float:
        {
            const auto x = value.get<double>();
            if (x >= -maxExactInteger && x <= maxExactInteger && std::trunc(x) == x)
            {
                writeInteger(static_cast<int64_t>(x), out);
            }
            else
            {
                writeU8(0xcb, out);
                writeU64(std::bit_cast<uint64_t>(x), out);
            }
            break;
        }
        case json::value_t::string: writeString(value.get_ref<const std::string&>(), out); break;
        case json::value_t::binary:
        {
            const auto& bytes = value.get_binary();
            writeRaw(bytes.data(), bytes.size(), out);
            break;
        }
        case json::value_t::array:
            writeHeader(0x90, 0xdc, 0xdd, value.size(), out);
            for (const auto& element : value)
                encodeValue(element, out);
            break;
        case json::value_t::object:
            writeHeader(0x80, 0xde, 0xdf, value.size(), out);
            for (const auto& [key, element] : value.items())
            {
                writeString(key, out);
                encodeValue(element, out);
            }
            break;
        case json::value_t::discarded:
        default: throw std::runtime_error("binarypack: unsupported json type");
    }
}

void BinaryPack::encode(const json& value, Bytes& out)
{
    encodeValue(value, out);
}

std::vector<BinaryPack::Bytes> BinaryPack::encodeChunked(const json& value, uint32_t& counter)
{
    Bytes whole;
    encode(value, whole);
    std::vector<Bytes> frames;
    if (whole.size() <= chunkSize)
    {
        frames.push_back(std::move(whole));
        return frames;
    }

    const size_t total = (whole.size() + chunkSize - 1) / chunkSize;
    if (total > std::numeric_limits<uint32_t>::max())
        throw std::runtime_error("binarypack: value too long");
    const uint32_t id = counter++;
    frames.reserve(total);
    // Written directly in the sorted key order of {"__peerData", "data", "n", "total"}, the
    // bytes that encoding that object gives, without copying each slice twice.
    for (size_t i = 0; i < total; ++i)
    {
        const size_t begin = i * chunkSize;
        const size_t length = std::min(chunkSize, whole.size() - begin);
        Bytes frame;
        frame.reserve(length + 48);
        writeU8(0x84, frame);
        writeString("__peerData", frame);
        writeInteger(id, frame);
        writeString("data", frame);
        writeRaw(whole.data() + begin, length, frame);
        writeString("n", frame);
        writeInteger(static_cast<int64_t>(i), frame);
        writeString("total", frame);
        writeInteger(static_cast<int64_t>(total), frame);
        frames.push_back(std::move(frame));
    }
    return frames;
}

void BinaryPack::ChunkAssembler::drop(std::map<uint32_t, Pending>::iterator entry)
{
    heldBytes -= entry->second.bytes;
    pending.erase(entry);
}

void BinaryPack::ChunkAssembler::enforceBounds(uint32_t current)
{
    // Each pass removes one entry, so this ends after at most pending.size() passes.
    while (!pending.empty() && (pending.size() > maxPendingMessages || heldBytes > maxPendingBytes))
    {
        auto oldest = pending.begin();
        for (auto it = pending.begin(); it != pending.end(); ++it)
            if (it->second.lastFed < oldest->second.lastFed)
                oldest = it;
        Log::warn("binarypack: chunk buffer full, dropped incomplete message " +
                  std::to_string(oldest->first) + (oldest->first == current ? " (too large)" : ""));
        drop(oldest);
    }
}

std::optional<json> BinaryPack::ChunkAssembler::feed(json value)
{
    if (!value.is_object())
        return value;
    const auto idField = value.find("__peerData");
    if (idField == value.end() || !idField->is_number())
        return value;

    const auto id = readUint32(value, "__peerData");
    const auto n = frameField(value, "n");
    const auto total = frameField(value, "total");
    const auto data = value.find("data");
    if (!id || !n || !total || *total == 0 || *n >= *total || data == value.end() ||
        !data->is_binary())
        return std::nullopt;

    Bytes slice = std::move(static_cast<Bytes&>(data->get_binary()));
    if (slice.size() > maxPendingBytes)
    {
        Log::warn("binarypack: chunk frame of message " + std::to_string(*id) + " too large");
        return std::nullopt;
    }

    Pending& message = pending[*id];
    message.total = *total;
    message.lastFed = ++feeds;
    Bytes& stored = message.frames[*n];
    // A repeated index replaces the bytes held for it.
    message.bytes = message.bytes - stored.size() + slice.size();
    heldBytes = heldBytes - stored.size() + slice.size();
    stored = std::move(slice);

    enforceBounds(*id);
    const auto entry = pending.find(*id);
    if (entry == pending.end())
        return std::nullopt;

    // Complete only when exactly the indices 0..total-1 are held; an earlier frame may have
    // claimed a larger total and left an index beyond this one's.
    const auto& frames = entry->second.frames;
    if (frames.size() != entry->second.total || frames.rbegin()->first != entry->second.total - 1)
        return std::nullopt;

    Bytes joined;
    joined.reserve(entry->second.bytes);
    for (const auto& [index, bytes] : frames)
        joined.insert(joined.end(), bytes.begin(), bytes.end());
    drop(entry);
    try
    {
        return decode(joined.data(), joined.size());
    }
    catch (const std::exception&)
    {
        return std::nullopt;
    }
}

}  // namespace lumbrane
