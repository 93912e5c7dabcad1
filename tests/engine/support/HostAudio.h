#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lumbrane {
class StreamEngine;
}

namespace lumbrane::test {

// How the host cuts its audio into calls. The engine is prepared with `size`, the largest.
struct HostBlocks
{
    enum class Pattern
    {
        fixed,   // every call `size` frames
        split,   // each period of `size` as two calls back to back: `firstPart`, then the rest
        random,  // each call 1 to `size` frames, drawn from `seed`
    };
    static HostBlocks fixed(int size) { return {Pattern::fixed, size, 0, 0}; }
    static HostBlocks split(int firstPart, int secondPart) { return {Pattern::split, firstPart + secondPart, firstPart, 0}; }
    static HostBlocks random(int largest, std::uint32_t seed = 20240611u) { return {Pattern::random, largest, 0, seed}; }

    // "512", "448+64", "1..1024": for test names and messages.
    std::string describe() const;

    Pattern pattern = Pattern::fixed;
    int size = 512;
    int firstPart = 0;
    std::uint32_t seed = 0;
};

// A device call that began later than its due time by more than lateCallMargin: the host's
// audio thread was held up (a loaded machine), which can starve what feeds the stream too.
struct LateCall
{
    // Where the call's block begins in the recording's output, in seconds; below zero for the
    // last late call before the recording began.
    double atSeconds = 0;
    double lateMs = 0;
};

struct HostRecording
{
    std::vector<float> stereo;  // interleaved
    std::vector<LateCall> lateCalls;
    // When the call that began the recording began, to line up two hosts' recordings.
    std::chrono::steady_clock::time_point startedAt;
};

// Plays the host's audio callback around one engine: prepares it, then on a thread of its own
// hands it blocks of a stereo sine (pushInput) and lets it mix the received streams into a
// silent output block (mixStreamsInto), each call paced by its own length. The output can be
// recorded, with the calls that came late. Stops, and releases the engine, when destroyed.
class HostAudio
{
public:
    struct Tone
    {
        double leftHz = 440.0;
        double rightHz = 660.0;
        float amplitude = 0.5f;
    };

    // clockPpm: the device's clock runs this far from the steady clock (its blocks come that
    // much faster).
    HostAudio(StreamEngine& engine, double rate, int block, Tone tone, double clockPpm = 0.0);
    HostAudio(StreamEngine& engine, double rate, HostBlocks blocks, Tone tone, double clockPpm = 0.0);
    ~HostAudio();
    HostAudio(const HostAudio&) = delete;
    HostAudio& operator=(const HostAudio&) = delete;

    double rate() const { return rate_; }
    const HostBlocks& blocks() const { return blocks_; }
    // Half the prepared block's period, but at least 2 ms: a call later than this is late.
    std::chrono::microseconds lateCallMargin() const;
    // Interleaved stereo output of the next `length`; shorter if the blocks stop coming.
    std::vector<float> record(std::chrono::milliseconds length);
    // The same, with where calls came late during it.
    HostRecording recordWithLateCalls(std::chrono::milliseconds length);
    // The callbacks stop for `length` from now (a device restart, a paused host), then go on
    // without catching up. Returns once they have started again.
    void stall(std::chrono::milliseconds length);

private:
    void run();

    StreamEngine& engine_;
    const double rate_;
    const HostBlocks blocks_;
    const Tone tone_;
    const double clockScale_;
    std::atomic<bool> running_{true};
    std::atomic<std::int64_t> stallUntilNs_{0};
    std::atomic<std::uint64_t> blocksRun_{0};

    std::mutex mutex_;
    HostRecording recording_;
    std::size_t wantedFloats_ = 0;

    std::thread thread_;
};

// What a stretch of output holds, per channel: the median level and pitch of its 100 ms
// windows that carry sound, so that a dropout or a splice under load moves soundingShare and
// not the level.
struct OutputMeasure
{
    double rms[2] = {0, 0};
    double hz[2] = {0, 0};
    // Share of 10 ms pieces that carried sound (on either channel above a fifth of the expected level).
    double soundingShare = 0;
};

OutputMeasure measureOutput(const std::vector<float>& stereo, double rate, double expectedRms);

struct SilentGap
{
    double startSeconds = 0;
    double lengthMs = 0;
};

// Runs of at least 2 ms in which both channels are exactly silent: a stream that ran dry (a
// played tone never holds still that long).
std::vector<SilentGap> findSilentGaps(const std::vector<float>& stereo, double rate);
// How many; `starts`, when given, gets where each begins, in seconds from the start.
int silentGaps(const std::vector<float>& stereo, double rate, std::vector<double>* starts = nullptr);

}  // namespace lumbrane::test
