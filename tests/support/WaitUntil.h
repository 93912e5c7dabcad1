#pragma once

#include <chrono>
#include <functional>

namespace lumbrane::test {

// Polls `done` every few milliseconds until it holds or `timeout` has passed; true when it
// held. What the tests wait for comes from other threads and other processes, so every wait
// has a deadline.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(15));

}  // namespace lumbrane::test
