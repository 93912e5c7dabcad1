#include "engine/support/HostAudio.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "engine/StreamEngine.h"
#include "net/support/Tone.h"

namespace lumbrane::test {

HostAudio::HostAudio(StreamEngine& engine, double rate, int block, Tone tone, double clockPpm)
    : engine_(engine), rate_(rate), block_(block), tone_(tone), clockScale_(1.0 + clockPpm * 1e-6)
{
    engine_.prepare(rate_, block_);
    thread_ = std::thread([this] { run(); });
}

HostAudio::~HostAudio()
{
    running_.store(false);
    thread_.join();
    engine_.release();
}

void HostAudio::run()
{
    const auto n = static_cast<std::size_t>(block_);
    std::vector<float> inLeft(n), inRight(n), outLeft(n), outRight(n);
    const float* in[2] = {inLeft.data(), inRight.data()};
    float* out[2] = {outLeft.data(), outRight.data()};
    const double step = 2.0 * std::numbers::pi / rate_;
    long long position = 0;
    long long blocks = 0;
    auto start = std::chrono::steady_clock::now();
    while (running_.load())
    {
        if (const auto until = stallUntilNs_.load(); until != 0)
        {
            std::this_thread::sleep_until(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(until)));
            stallUntilNs_.store(0);
            start = std::chrono::steady_clock::now();
            blocks = 0;
        }
        for (std::size_t i = 0; i < n; ++i)
        {
            const double t = static_cast<double>(position + static_cast<long long>(i));
            inLeft[i] = tone_.amplitude * static_cast<float>(std::sin(step * tone_.leftHz * t));
            inRight[i] = tone_.amplitude * static_cast<float>(std::sin(step * tone_.rightHz * t));
        }
        position += block_;
        engine_.pushInput(in, 2, block_);
        std::fill(outLeft.begin(), outLeft.end(), 0.0f);
        std::fill(outRight.begin(), outRight.end(), 0.0f);
        engine_.mixStreamsInto(out, 2, block_);
        {
            std::lock_guard lock(mutex_);
            for (std::size_t i = 0; i < n && recording_.size() < wantedFloats_; ++i)
            {
                recording_.push_back(outLeft[i]);
                recording_.push_back(outRight[i]);
            }
        }

        ++blocks;
        blocksRun_.fetch_add(1);
        const auto due = start + std::chrono::nanoseconds(
                                     std::llround(1e9 * static_cast<double>(blocks * block_) / (rate_ * clockScale_)));
        const auto now = std::chrono::steady_clock::now();
        // A host that stalled does not catch up with a burst of blocks.
        if (now - due > std::chrono::milliseconds(200))
        {
            start = now;
            blocks = 0;
            continue;
        }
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
    const auto floats = 2 * static_cast<std::size_t>(rate_ * static_cast<double>(length.count()) / 1000.0);
    {
        std::lock_guard lock(mutex_);
        recording_.clear();
        recording_.reserve(floats);
        wantedFloats_ = floats;
    }
    const auto deadline = std::chrono::steady_clock::now() + 3 * length + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < deadline)
    {
        {
            std::lock_guard lock(mutex_);
            if (recording_.size() >= floats)
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard lock(mutex_);
    wantedFloats_ = 0;
    return std::move(recording_);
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

int silentGaps(const std::vector<float>& stereo, double rate, std::vector<double>* starts)
{
    const auto shortest = static_cast<std::size_t>(rate / 500.0);
    int gaps = 0;
    std::size_t run = 0;
    for (std::size_t i = 0; i + 1 < stereo.size(); i += 2)
    {
        if (stereo[i] != 0.0f || stereo[i + 1] != 0.0f)
        {
            run = 0;
            continue;
        }
        if (++run == shortest)
        {
            ++gaps;
            if (starts != nullptr)
                starts->push_back(static_cast<double>(i / 2 + 1 - shortest) / rate);
        }
    }
    return gaps;
}

}  // namespace lumbrane::test
