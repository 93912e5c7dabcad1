#include "StateBlob.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "room/FileNames.h"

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

// Text the framework will hold as a string, up to its first NUL. Its string functions walk
// UTF-8 as if it were well formed, and on a malformed sequence they fall out of step with one
// another (a path holding one never finishes parsing), so only well-formed text passes.
bool wellFormedText(const std::uint8_t* from, std::size_t size)
{
    const auto* nul = static_cast<const std::uint8_t*>(std::memchr(from, 0, size));
    const std::string_view text(reinterpret_cast<const char*>(from), nul ? static_cast<std::size_t>(nul - from) : size);
    return validUtf8(text) == text;
}

// Walks the bytes exactly as the framework's value-tree reader will, refusing wherever the
// two could fall out of step (a size that the reader ignores but disagrees with what it
// reads) or the reader would trust a count that the bytes left cannot back.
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
        if (!wellFormedText(at, static_cast<std::size_t>(stop - at)))
            return false;
        empty = stop == at;
        at = stop + 1;
        return true;
    }

    // The value the framework's compressed-int reader returns: up to four little-endian bytes
    // taken as a signed 32-bit number, negated when the size byte's top bit is set. Where it
    // would give 0 for bytes that are not there or a size byte above 4, this refuses.
    bool compressedInt(int& out)
    {
        std::uint8_t sizeByte = 0;
        if (!byte(sizeByte))
            return false;
        const int count = sizeByte & 0x7f;
        if (count > 4 || static_cast<std::size_t>(count) > left())
            return false;
        std::uint32_t raw = 0;
        for (int i = 0; i < count; ++i)
            raw |= static_cast<std::uint32_t>(at[i]) << (8 * i);
        at += count;
        const auto value = static_cast<std::int32_t>(raw);
        if ((sizeByte & 0x80) != 0)
        {
            if (value == INT32_MIN)
                return false;
            out = -value;
        }
        else
        {
            out = value;
        }
        return true;
    }

    // One value as the framework reads it: a size, then a marker and a body whose length is
    // fixed by the marker for numbers and flags and given by the size for the others.
    bool variant(int depth)
    {
        int size = 0;
        if (!compressedInt(size) || size < 0)
            return false;
        if (size == 0)
            return true;
        std::uint8_t marker = 0;
        if (!byte(marker))
            return false;
        const auto body = static_cast<std::size_t>(size - 1);
        switch (marker)
        {
        case intMarker:
            return body == 4 && skip(4);
        case int64Marker:
        case doubleMarker:
            return body == 8 && skip(8);
        case boolTrueMarker:
        case boolFalseMarker:
        case undefinedMarker:
            return body == 0;
        case arrayMarker:
            return array(depth, body);
        case stringMarker:
            return body <= left() && wellFormedText(at, body) && skip(body);
        case binaryMarker:
        default:
            // Strings and binary values are read, and unknown markers skipped, by the size.
            return skip(body);
        }
    }

    // The framework ignores an array's size and reads its count and elements; the writer
    // makes the size cover exactly those, so any other size means the bytes were not written
    // as one array.
    bool array(int depth, std::size_t body)
    {
        if (depth >= maxDepth || body > left())
            return false;
        const auto* start = at;
        int count = 0;
        // Each element takes at least its size byte.
        if (!compressedInt(count) || count < 0 || static_cast<std::size_t>(count) > left())
            return false;
        for (int i = 0; i < count; ++i)
            if (!variant(depth + 1))
                return false;
        return static_cast<std::size_t>(at - start) == body;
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
        // A tree that ends after its properties is read as one without children.
        if (left() == 0)
            return true;
        int children = 0;
        // The framework reserves room for the children before reading them.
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
