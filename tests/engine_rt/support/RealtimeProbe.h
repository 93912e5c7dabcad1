#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace lumbrane::test::rt {

// What the probe counts. The binary that links RealtimeProbe.cpp replaces the allocator,
// operator new and delete, the pthread lock, condition-variable and sleep calls and syscall();
// each call made on a thread marked as the audio thread is counted, then passed on.
enum class Call : int
{
    allocate,
    deallocate,
    mutex,
    rwlock,
    condition,
    sleep,
    syscall,
    io,
    kinds
};

const char* callName(Call call);

struct Counts
{
    std::array<std::uint64_t, static_cast<int>(Call::kinds)> byCall{};

    std::uint64_t operator[](Call call) const { return byCall[static_cast<std::size_t>(call)]; }
    std::uint64_t total() const;
    // "allocate 3, mutex 1", or "none".
    std::string describe() const;
};

// Everything counted since the last reset, on every marked thread.
Counts counts();
void resetCounts();

// The functions and callers of the first few counted calls, to say where a fault is.
std::string firstCallers();

// Marks the calling thread while it lives. Make nothing that allocates inside it that the
// test does not mean to count (no gtest assertion on a marked thread).
class AudioThreadMark
{
public:
    AudioThreadMark();
    ~AudioThreadMark();
    AudioThreadMark(const AudioThreadMark&) = delete;
    AudioThreadMark& operator=(const AudioThreadMark&) = delete;

private:
    bool previous;
};

bool isMarked();

}  // namespace lumbrane::test::rt
