/*
 * Keeps one random engine per thread, so callers need no lock, and draws id characters from it. A
 * thread's first call seeds its engine.
 */
#include "net/RandomId.h"

#include <array>

namespace lumbrane {

std::mt19937& randomEngine()
{
    thread_local std::mt19937 engine = [] {
        std::random_device device;
        std::array<std::random_device::result_type, std::mt19937::state_size> words;
        for (auto& word : words)
            word = device();
        std::seed_seq seed(words.begin(), words.end());
        return std::mt19937(seed);
    }();
    return engine;
}

std::string randomId(size_t n)
{
    static constexpr char alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    // Both bounds are inclusive: 35 picks 'z', and 36 would pick the terminating zero.
    std::uniform_int_distribution<int> pick(0, 35);
    auto& engine = randomEngine();
    std::string id;
    id.reserve(n);
    for (size_t i = 0; i < n; ++i)
        id += alphabet[pick(engine)];
    return id;
}

}  // namespace lumbrane
