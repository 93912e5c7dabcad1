#include "StateBlob.h"

#include <cstdint>
#include <cstring>

namespace lumbrane {

namespace {

constexpr int maxProperties = 256;
constexpr int maxChildren = 64;
constexpr int maxDepth = 8;

// The framework's variant markers.
enum Marker : std::uint8_t
{
    intMarker = 1,
    boolTrueMarker = 2,
    boolFalseMarker = 3,
    doubleMarker = 4,
    stringMarker = 5,
    int64Marker = 6,
    arrayMarker = 7,
    binaryMarker = 8,
    undefinedMarker = 9
};

class Reader
{
public:
    Reader(const std::uint8_t* bytes, std::size_t size) : at(bytes), end(bytes + size) {}

    std::size_t left() const { return static_cast<std::size_t>(end - at); }

    bool byte(std::uint8_t& out)
    {
        if (at == end)
            return false;
        out = *at++;
        return true;
    }

    bool skip(std::size_t n)
    {
        if (n > left())
            return false;
        at += n;
        return true;
    }

    // A NUL-terminated string; empty when the NUL comes first.
    bool string(bool& empty)
    {
        const void* nul = std::memchr(at, 0, left());
        if (nul == nullptr)
            return false;
        const auto* stop = static_cast<const std::uint8_t*>(nul);
        empty = stop == at;
        at = stop + 1;
        return true;
    }

    bool compressedInt(int& out)
    {
        std::uint8_t sizeByte = 0;
        if (!byte(sizeByte))
            return false;
        const int count = sizeByte & 0x7f;
        if (count > 4 || static_cast<std::size_t>(count) > left())
            return false;
        std::uint32_t value = 0;
        for (int i = 0; i < count; ++i)
            value |= static_cast<std::uint32_t>(at[i]) << (8 * i);
        at += count;
        const auto magnitude = static_cast<std::int64_t>(value);
        const std::int64_t signedValue = (sizeByte & 0x80) ? -magnitude : magnitude;
        if (signedValue < INT32_MIN || signedValue > INT32_MAX)
            return false;
        out = static_cast<int>(signedValue);
        return true;
    }

    bool variant(int depth)
    {
        int size = 0;
        if (!compressedInt(size) || size < 0)
            return false;
        if (size == 0)
            return true;
        if (static_cast<std::size_t>(size) > left())
            return false;
        std::uint8_t marker = 0;
        byte(marker);
        const auto body = static_cast<std::size_t>(size - 1);
        switch (marker)
        {
        case intMarker:
            return body >= 4 && skip(4) && skip(body - 4);
        case int64Marker:
        case doubleMarker:
            return body >= 8 && skip(8) && skip(body - 8);
        case boolTrueMarker:
        case boolFalseMarker:
        case undefinedMarker:
        case stringMarker:
        case binaryMarker:
            return skip(body);
        case arrayMarker:
        {
            if (depth >= maxDepth)
                return false;
            int count = 0;
            if (!compressedInt(count) || count < 0 || static_cast<std::size_t>(count) > left())
                return false;
            for (int i = 0; i < count; ++i)
                if (!variant(depth + 1))
                    return false;
            return true;
        }
        default:
            return skip(body);
        }
    }

    bool tree(int depth)
    {
        if (depth >= maxDepth)
            return false;
        bool empty = false;
        if (!string(empty) || empty)
            return false;
        int properties = 0;
        if (!compressedInt(properties) || properties < 0 || properties > maxProperties)
            return false;
        for (int i = 0; i < properties; ++i)
        {
            if (!string(empty) || empty || !variant(depth))
                return false;
        }
        int children = 0;
        // A tree that ends after its properties is read as one without children.
        if (left() == 0)
            return true;
        if (!compressedInt(children) || children < 0 || children > maxChildren)
            return false;
        for (int i = 0; i < children; ++i)
            if (!tree(depth + 1))
                return false;
        return true;
    }

private:
    const std::uint8_t* at;
    const std::uint8_t* end;
};

}  // namespace

bool isReadableStateBlob(const void* data, std::size_t size)
{
    if (data == nullptr || size == 0)
        return false;
    Reader reader(static_cast<const std::uint8_t*>(data), size);
    return reader.tree(0);
}

}  // namespace lumbrane
