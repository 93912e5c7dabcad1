#pragma once

#include <chrono>

namespace lumbrane {

// The sender's pacing calls. Windows needs its system timer raised to 1 ms for frames shorter
// than 20 ms; elsewhere sleeps are that precise already and raising is a no-op that succeeds.
bool raiseTimerResolution();
void restoreTimerResolution();

// Sleeps until the deadline on the steady clock, again when woken early.
void sleepUntil(std::chrono::steady_clock::time_point deadline);

}  // namespace lumbrane
