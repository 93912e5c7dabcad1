#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lumbrane {

// How deep received JSON may nest. Copying, dumping and comparing a value recurse once per
// level, so deeper text is refused before it is parsed.
inline constexpr int maxJsonDepth = 64;

// True when the JSON text opens more than maxDepth arrays or objects inside one another.
// Brackets inside strings do not count; the text need not be valid JSON.
bool jsonNestedDeeperThan(std::string_view text, int maxDepth = maxJsonDepth);

// Lenient readers for JSON that came from the network. A field that is missing, holds
// another JSON type or does not fit the asked type, or an argument that is not an object,
// all read as missing. None of them throws.

const nlohmann::json* readField(const nlohmann::json& object, std::string_view key);
const nlohmann::json* readObject(const nlohmann::json& object, std::string_view key);
const nlohmann::json* readArray(const nlohmann::json& object, std::string_view key);
std::optional<std::string> readString(const nlohmann::json& object, std::string_view key);
std::optional<bool> readBool(const nlohmann::json& object, std::string_view key);

// Whole numbers only: a fraction, a value out of range or a non-finite number is missing.
// An integral float such as 10.0 is accepted.
std::optional<int> readInt(const nlohmann::json& object, std::string_view key);
std::optional<std::int64_t> readInt64(const nlohmann::json& object, std::string_view key);
std::optional<std::uint32_t> readUint32(const nlohmann::json& object, std::string_view key);

// Any finite number, integer or not.
std::optional<double> readNumber(const nlohmann::json& object, std::string_view key);

// The text, or the fallback when it reads as missing.
std::string readStringOr(const nlohmann::json& object, std::string_view key, std::string_view fallback);

}  // namespace lumbrane
