#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Counts, per thread, heap allocations (malloc and friends, so C++ and C libraries alike), lock
// acquisitions (pthread mutexes, read-write and spin locks, GLib mutexes) and wake-ups (condition
// signals and eventfd writes) by interposing those functions in the benchmark executable.
namespace lumbrane::bench {

struct ThreadCounts
{
    long tid = 0;
    std::string name;
    std::uint64_t allocations = 0;
    std::uint64_t locks = 0;
    std::uint64_t wakeups = 0;
    // Time on a CPU, in seconds.
    double cpuSeconds = 0;
};

// The calling thread's counts so far (without CPU time).
ThreadCounts ownCounts();

// Every thread that has counted anything, with its current name ("?" once it has ended).
std::vector<ThreadCounts> allThreadCounts();

// Counts of the threads whose name starts with `prefix`, summed.
ThreadCounts countsNamed(const std::vector<ThreadCounts>& all, const std::string& prefix);

// With CALL_COUNTER_SITES set to a thread-name prefix, every allocation, lock and wake-up on
// those threads records its call stack; this prints to stderr the stacks seen atLeast times.
void printSites(std::uint64_t atLeast);

// b - a, field by field.
ThreadCounts operator-(const ThreadCounts& b, const ThreadCounts& a);

}  // namespace lumbrane::bench
