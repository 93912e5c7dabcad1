#pragma once

// Small helpers the engine benchmarks share: order statistics of a sample set and a
// seeded, portable random source (std distributions differ between libraries, so runs
// with the same seed must not depend on them).

#include <algorithm>
#include <cstdint>
#include <vector>

namespace bench {

struct Summary
{
    double mean = 0.0;
    double p50 = 0.0;
    double p95 = 0.0;
    double p99 = 0.0;
    double max = 0.0;
    std::size_t count = 0;
};

// Nearest-rank percentiles; the values are sorted in place.
inline Summary summarise(std::vector<double>& values)
{
    Summary s;
    s.count = values.size();
    if (values.empty())
        return s;
    std::sort(values.begin(), values.end());
    double sum = 0.0;
    for (double v : values)
        sum += v;
    s.mean = sum / static_cast<double>(values.size());
    auto rank = [&](double q) {
        const auto last = values.size() - 1;
        const auto i = static_cast<std::size_t>(q * static_cast<double>(last) + 0.5);
        return values[std::min(i, last)];
    };
    s.p50 = rank(0.50);
    s.p95 = rank(0.95);
    s.p99 = rank(0.99);
    s.max = values.back();
    return s;
}

// xorshift64*: the same sequence everywhere for a seed.
class Random
{
public:
    explicit Random(std::uint64_t seed) : state(seed == 0 ? 0x9E3779B97F4A7C15ull : seed) {}

    std::uint64_t next()
    {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        return state * 0x2545F4914F6CDD1Dull;
    }

    // Uniform in [0, 1).
    double uniform() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }

private:
    std::uint64_t state;
};

}  // namespace bench
