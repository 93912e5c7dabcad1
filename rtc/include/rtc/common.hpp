#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace rtc {

using std::byte;
using std::optional;
using std::variant;
using string = std::string;
using binary = std::vector<byte>;
using message_variant = std::variant<binary, string>;

// The payload of one message, tagged so that a text frame and a binary frame stay apart.
template <typename... Ts>
struct overloaded : Ts...
{
    using Ts::operator()...;
};
template <typename... Ts>
overloaded(Ts...) -> overloaded<Ts...>;

}  // namespace rtc
