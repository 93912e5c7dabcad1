#include "engine/support/HostAudio.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <utility>

#include "engine/StreamEngine.h"
#include "net/support/Tone.h"

namespace lumbrane::test {

std::string HostBlocks::describe() const
{
    switch (pattern)
    {
    case Pattern::split:
        return std::to_string(firstPart) + "+" + std::to_string(size - firstPart);
    case Pattern::random:
        return "1.." + std::to_string(size);
    case Pattern::fixed:
        break;
    }
    return std::to_string(size);
}

HostAudio::HostAudio(StreamEngine& engine, double rate, int block, Tone tone, double clockPpm)
    : HostAudio(engine, rate, HostBlocks::fixed(block), tone, clockPpm)
{
}

HostAudio::HostAudio(StreamEngine& engine, double rate, HostBlocks blocks, Tone tone, double clockPpm)
    : engine_(engine), rate_(rate), blocks_(blocks), tone_(tone), clockScale_(1.0 + clockPpm * 1e-6)
{
    engine_.prepare(rate_, blocks_.size);
    thread_ = std::thread([this] { run(); });
}

HostAudio::~HostAudio()
{
    running_.store(false);
    thread_.join();
    engine_.release();
}

std::chrono::microseconds HostAudio::lateCallMargin() const
{
    const auto halfBlock = std::chrono::microseconds(std::llround(0.5e6 * blocks_.size / rate_));
    return std::max(halfBlock, std::chrono::microseconds(2000));
}

void HostAudio::run()
{
    using Clock = std::chrono::steady_clock;
    const auto largest = static_cast<std::size_t>(blocks_.size);
    std::vector<float> inLeft(largest), inRight(largest), outLeft(largest), outRight(largest);
    const float* in[2] = {inLeft.data(), inRight.data()};
    float* out[2] = {outLeft.data(), outRight.data()};
    const double step = 2.0 * std::numbers::pi / rate_;
    const auto margin = lateCallMargin();
    std::mt19937 draw(blocks_.seed);
    std::uniform_int_distribution<int> anySize(1, blocks_.size);
    bool secondPart = false;
    long long position = 0;
    // Frames handed since `start`: each call is due when the ones before it have played.
    long long framesSinceStart = 0;
    auto start = Clock::now();
    auto due = start;
    // The last late call, by the frames handed before it, for a recording that begins after it.
    long long lastLateAt = -1;
    double lastLateMs = 0;
    while (running_.load())
    {
        if (const auto until = stallUntilNs_.load(); until != 0)
        {
            std::this_thread::sleep_until(Clock::time_point(std::chrono::nanoseconds(until)));
            stallUntilNs_.store(0);
            start = due = Clock::now();
            framesSinceStart = 0;
        }
        const auto now = Clock::now();
        const auto late = now - due;
        // A host that stalled does not catch up with a burst of blocks.
        if (late > std::chrono::milliseconds(200))
        {
            start = now;
            framesSinceStart = 0;
        }

        int n = blocks_.size;
        if (blocks_.pattern == HostBlocks::Pattern::split)
        {
            n = secondPart ? blocks_.size - blocks_.firstPart : blocks_.firstPart;
            secondPart = !secondPart;
        }
        else if (blocks_.pattern == HostBlocks::Pattern::random)
        {
            n = anySize(draw);
        }
        const auto frames = static_cast<std::size_t>(n);

        for (std::size_t i = 0; i < frames; ++i)
        {
            const double t = static_cast<double>(position + static_cast<long long>(i));
            inLeft[i] = tone_.amplitude * static_cast<float>(std::sin(step * tone_.leftHz * t));
            inRight[i] = tone_.amplitude * static_cast<float>(std::sin(step * tone_.rightHz * t));
        }
        engine_.pushInput(in, 2, n);
        std::fill(outLeft.begin(), outLeft.begin() + n, 0.0f);
        std::fill(outRight.begin(), outRight.begin() + n, 0.0f);
        engine_.mixStreamsInto(out, 2, n);

        const bool isLate = late > margin;
        const double lateMs = std::chrono::duration<double, std::milli>(late).count();
        {
            std::lock_guard lock(mutex_);
            auto& stereo = recording_.stereo;
            auto& lateCalls = recording_.lateCalls;
            // Late calls are kept up to what record reserved, so this thread does not allocate.
            const auto keep = [&](LateCall call) {
                if (lateCalls.size() < lateCalls.capacity())
                    lateCalls.push_back(call);
            };
            if (stereo.size() < wantedFloats_)
            {
                if (stereo.empty())
                {
                    recording_.startedAt = now;
                    if (lastLateAt >= 0)
                        keep({-static_cast<double>(position - lastLateAt) / rate_, lastLateMs});
                }
                if (isLate)
                    keep({static_cast<double>(stereo.size() / 2) / rate_, lateMs});
            }
            for (std::size_t i = 0; i < frames && stereo.size() < wantedFloats_; ++i)
            {
                stereo.push_back(outLeft[i]);
                stereo.push_back(outRight[i]);
            }
        }
        if (isLate)
        {
            lastLateAt = position;
            lastLateMs = lateMs;
        }

        position += n;
        framesSinceStart += n;
        blocksRun_.fetch_add(1);
        due = start + std::chrono::nanoseconds(
                          std::llround(1e9 * static_cast<double>(framesSinceStart) / (rate_ * clockScale_)));
        std::this_thread::sleep_until(due);
    }
}

void HostAudio::stall(std::chrono::milliseconds length)
{
    const auto until = std::chrono::steady_clock::now() + length;
    stallUntilNs_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch()).count());
    const auto deadline = until + std::chrono::seconds(2);
    const auto before = blocksRun_.load();
    while (std::chrono::steady_clock::now() < deadline &&
           (std::chrono::steady_clock::now() < until || blocksRun_.load() <= before + 1))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

std::vector<float> HostAudio::record(std::chrono::milliseconds length)
{
    return recordWithLateCalls(length).stereo;
}

HostRecording HostAudio::recordWithLateCalls(std::chrono::milliseconds length)
{
    const auto floats = 2 * static_cast<std::size_t>(rate_ * static_cast<double>(length.count()) / 1000.0);
    {
        std::lock_guard lock(mutex_);
        recording_.stereo.clear();
        recording_.stereo.reserve(floats);
        recording_.lateCalls.clear();
        recording_.lateCalls.reserve(4096);
        wantedFloats_ = floats;
    }
    const auto deadline = std::chrono::steady_clock::now() + 3 * length + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < deadline)
    {
        {
            std::lock_guard lock(mutex_);
            if (recording_.stereo.size() >= floats)
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard lock(mutex_);
    wantedFloats_ = 0;
    return std::exchange(recording_, {});
}

namespace {

double levelOf(const std::vector<float>& stereo, std::size_t first, std::size_t frames)
{
    double channelSum[2] = {0, 0};
    for (std::size_t i = first; i < first + frames; ++i)
        for (int c = 0; c < 2; ++c)
            channelSum[c] += static_cast<double>(stereo[2 * i + c]) * stereo[2 * i + c];
    return std::sqrt(std::max(channelSum[0], channelSum[1]) / static_cast<double>(frames));
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

OutputMeasure measureOutput(const std::vector<float>& stereo, double rate, double expectedRms)
{
    const std::size_t frames = stereo.size() / 2;
    const double quiet = 0.2 * expectedRms;
    OutputMeasure result;

    const auto piece = static_cast<std::size_t>(rate / 100.0);
    std::size_t pieces = 0;
    std::size_t loud = 0;
    for (std::size_t first = 0; first + piece <= frames; first += piece, ++pieces)
        if (levelOf(stereo, first, piece) >= quiet)
            ++loud;
    result.soundingShare = pieces > 0 ? static_cast<double>(loud) / static_cast<double>(pieces) : 0.0;

    const std::size_t window = 10 * piece;
    std::vector<double> rms[2];
    std::vector<double> hz[2];
    for (std::size_t first = 0; first + window <= frames; first += window)
    {
        if (levelOf(stereo, first, window) < quiet)
            continue;
        const std::vector<float> part(stereo.begin() + static_cast<long>(2 * first),
                                      stereo.begin() + static_cast<long>(2 * (first + window)));
        for (int c = 0; c < 2; ++c)
        {
            const auto m = measureChannel(part, c, 0);
            rms[c].push_back(m.rms);
            // measureChannel counts time at 48 kHz.
            hz[c].push_back(m.hz * rate / toneRate);
        }
    }
    for (int c = 0; c < 2; ++c)
    {
        result.rms[c] = median(rms[c]);
        result.hz[c] = median(hz[c]);
    }
    return result;
}

std::vector<SilentGap> findSilentGaps(const std::vector<float>& stereo, double rate)
{
    const auto shortest = static_cast<std::size_t>(rate / 500.0);
    std::vector<SilentGap> gaps;
    std::size_t run = 0;
    const auto close = [&] {
        if (run >= shortest)
            gaps.back().lengthMs = 1000.0 * static_cast<double>(run) / rate;
        run = 0;
    };
    for (std::size_t i = 0; i + 1 < stereo.size(); i += 2)
    {
        if (stereo[i] != 0.0f || stereo[i + 1] != 0.0f)
        {
            close();
            continue;
        }
        if (++run == shortest)
            gaps.push_back({static_cast<double>(i / 2 + 1 - shortest) / rate, 0.0});
    }
    close();
    return gaps;
}

int silentGaps(const std::vector<float>& stereo, double rate, std::vector<double>* starts)
{
    const auto gaps = findSilentGaps(stereo, rate);
    if (starts != nullptr)
        for (const auto& gap : gaps)
            starts->push_back(gap.startSeconds);
    return static_cast<int>(gaps.size());
}

}  // namespace lumbrane::test
