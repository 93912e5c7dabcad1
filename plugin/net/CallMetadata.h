#pragma once

#include <cstddef>

#include <nlohmann/json.hpp>

namespace lumbrane {

// What a receiver takes from a call's metadata (the caller's stream information). The
// metadata came from the network: any value of it gives a usable result.

// Samples per channel of the caller's frames at 48 kHz: 48 x "frameMs" (default 20), 960 when
// that is below 1 and at most 5760. A "frameMs" that is not a whole number counts as absent.
int callFrameSamples(const nlohmann::json& metadata);

// The jitter buffer depth for the caller's "mode": 3 for exactly "ultra-low", else 4.
std::size_t callJitterDepth(const nlohmann::json& metadata);

}  // namespace lumbrane
