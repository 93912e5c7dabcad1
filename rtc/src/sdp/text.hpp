#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace rtc::impl::sdp {

// Error texts never quote the offending input: an SDP line can carry ice-pwd, a URL can carry
// TURN credentials, and callers log these texts.
[[noreturn]] void fail(const std::string& what);

// Splits on runs of blanks and tabs; no empty tokens.
std::vector<std::string_view> tokens(std::string_view text);

// Splits "key:value" at the first colon; value is nullopt without one.
std::pair<std::string_view, std::optional<std::string_view>> splitAttribute(std::string_view text);

bool equalsIgnoreCase(std::string_view a, std::string_view b);
std::string toLower(std::string_view text);
bool isIceChars(std::string_view text);
// True when every byte is printable (or a tab, or part of a UTF-8 sequence).
bool isPrintable(std::string_view text);

// Decimal digits only, no sign, no blank; throws with `what` when not a number up to `max`.
uint64_t parseNumber(std::string_view text, uint64_t max, const char* what);

template <typename T>
T parseNumber(std::string_view text, const char* what)
{
    return static_cast<T>(parseNumber(text, std::numeric_limits<T>::max(), what));
}

}  // namespace rtc::impl::sdp
