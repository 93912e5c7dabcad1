#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace lumbrane {

// Received names are cut to this many UTF-8 bytes, which leaves room for " (n)" and ".part"
// within the 255-unit limit of every desktop file system.
inline constexpr size_t maxFileNameBytes = 200;

// An extension longer than this is not worth keeping when a long name is cut.
inline constexpr size_t maxKeptExtensionBytes = 16;

// A single file name that Windows, macOS and Linux all accept as it is: invalid UTF-8,
// control characters and the characters Windows forbids become "_", trailing dots and
// spaces go, device names such as CON or COM1 get a "_" in front, and the length is bounded
// keeping the extension. Never empty, never "." or "..".
std::string portableFileName(std::string_view name);

// The text with every byte that is not part of a well-formed UTF-8 sequence replaced by "_".
std::string validUtf8(std::string_view text);

// Stem and extension: the extension runs from the last "." on, unless that "." starts the
// name or the name is "..".
std::pair<std::string, std::string> splitExtension(const std::string& name);

}  // namespace lumbrane
