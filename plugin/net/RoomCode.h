#pragma once

#include <array>
#include <string>
#include <string_view>

namespace lumbrane {

// The 200 words room codes are made of, in their fixed order.
extern const std::array<std::string_view, 200> roomCodeWords;

// Three distinct words of the table joined by "-", every ordered triple equally likely.
std::string generateRoomCode();

}  // namespace lumbrane
