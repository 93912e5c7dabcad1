#pragma once

#include <random>
#include <string>

namespace lumbrane {

// This thread's Mersenne Twister, its whole state seeded from the system's random source
// (ids and tokens made from it guard registrations, so one 32-bit seed is not enough).
std::mt19937& randomEngine();

// n characters drawn uniformly from "0123456789abcdefghijklmnopqrstuvwxyz".
std::string randomId(size_t n);

}  // namespace lumbrane
