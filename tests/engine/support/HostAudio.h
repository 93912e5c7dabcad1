#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace lumbrane {
class StreamEngine;
}

namespace lumbrane::test {

// Plays the host's audio callback around one engine: prepares it, then on a thread of its own,
// once per block period, hands it a block of a stereo sine (pushInput) and lets it mix the
// received streams into a silent output block (mixStreamsInto). The output can be recorded.
// Stops, and releases the engine, when destroyed.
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
    ~HostAudio();
    HostAudio(const HostAudio&) = delete;
    HostAudio& operator=(const HostAudio&) = delete;

    double rate() const { return rate_; }
    // Interleaved stereo output of the next `length`; shorter if the blocks stop coming.
    std::vector<float> record(std::chrono::milliseconds length);
    // The callbacks stop for `length` from now (a device restart, a paused host), then go on
    // without catching up. Returns once they have started again.
    void stall(std::chrono::milliseconds length);

private:
    void run();

    StreamEngine& engine_;
    const double rate_;
    const int block_;
    const Tone tone_;
    const double clockScale_;
    std::atomic<bool> running_{true};
    std::atomic<std::int64_t> stallUntilNs_{0};
    std::atomic<std::uint64_t> blocksRun_{0};

    std::mutex mutex_;
    std::vector<float> recording_;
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

// Runs of at least 2 ms in which both channels are exactly silent: a stream that ran dry (a
// played tone never holds still that long).
// `starts`, when given, gets where each begins, in seconds from the start.
int silentGaps(const std::vector<float>& stereo, double rate, std::vector<double>* starts = nullptr);

}  // namespace lumbrane::test
