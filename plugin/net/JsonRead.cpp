#include "net/JsonRead.h"

#include <cmath>
#include <limits>

namespace lumbrane {

namespace {

// The value as a whole number in [lo, hi], if it is one.
std::optional<std::int64_t> wholeNumber(const nlohmann::json& value, std::int64_t lo, std::int64_t hi)
{
    std::int64_t n = 0;
    if (value.is_number_unsigned())
    {
        const auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        n = static_cast<std::int64_t>(u);
    }
    else if (value.is_number_integer())
    {
        n = value.get<std::int64_t>();
    }
    else if (value.is_number_float())
    {
        const double d = value.get<double>();
        // Compared as doubles first: casting an out-of-range double to an integer is undefined.
        if (!std::isfinite(d) || d != std::trunc(d) || d < static_cast<double>(lo) || d > static_cast<double>(hi))
            return std::nullopt;
        n = static_cast<std::int64_t>(d);
    }
    else
    {
        return std::nullopt;
    }
    if (n < lo || n > hi)
        return std::nullopt;
    return n;
}

}  // namespace

bool jsonNestedDeeperThan(std::string_view text, int maxDepth)
{
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i)
    {
        const char c = text[i];
        if (inString)
        {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        }
        else if (c == '"')
            inString = true;
        else if ((c == '[' || c == '{') && ++depth > maxDepth)
            return true;
        else if (c == ']' || c == '}')
            --depth;
    }
    return false;
}

const nlohmann::json* readField(const nlohmann::json& object, std::string_view key)
{
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

const nlohmann::json* readObject(const nlohmann::json& object, std::string_view key)
{
    const auto* value = readField(object, key);
    return value && value->is_object() ? value : nullptr;
}

const nlohmann::json* readArray(const nlohmann::json& object, std::string_view key)
{
    const auto* value = readField(object, key);
    return value && value->is_array() ? value : nullptr;
}

std::optional<std::string> readString(const nlohmann::json& object, std::string_view key)
{
    const auto* value = readField(object, key);
    if (!value || !value->is_string())
        return std::nullopt;
    return value->get_ref<const std::string&>();
}

std::optional<bool> readBool(const nlohmann::json& object, std::string_view key)
{
    const auto* value = readField(object, key);
    if (!value || !value->is_boolean())
        return std::nullopt;
    return value->get<bool>();
}

std::optional<int> readInt(const nlohmann::json& object, std::string_view key)
{
    const auto* value = readField(object, key);
    if (!value)
        return std::nullopt;
    const auto n = wholeNumber(*value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
    if (!n)
        return std::nullopt;
    return static_cast<int>(*n);
}

std::optional<std::int64_t> readInt64(const nlohmann::json& object, std::string_view key)
{
    const auto* value = readField(object, key);
    if (!value)
        return std::nullopt;
    // Doubles cannot hold every 64-bit value; the float path keeps to the exactly representable range.
    constexpr std::int64_t exact = std::int64_t{1} << 53;
    if (value->is_number_float())
        return wholeNumber(*value, -exact, exact);
    return wholeNumber(*value, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
}

std::optional<std::uint32_t> readUint32(const nlohmann::json& object, std::string_view key)
{
    const auto* value = readField(object, key);
    if (!value)
        return std::nullopt;
    const auto n = wholeNumber(*value, 0, std::numeric_limits<std::uint32_t>::max());
    if (!n)
        return std::nullopt;
    return static_cast<std::uint32_t>(*n);
}

std::optional<double> readNumber(const nlohmann::json& object, std::string_view key)
{
    const auto* value = readField(object, key);
    if (!value || !value->is_number())
        return std::nullopt;
    const double d = value->get<double>();
    if (!std::isfinite(d))
        return std::nullopt;
    return d;
}

std::string readStringOr(const nlohmann::json& object, std::string_view key, std::string_view fallback)
{
    auto text = readString(object, key);
    return text ? std::move(*text) : std::string(fallback);
}

}  // namespace lumbrane
