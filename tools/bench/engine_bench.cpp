// Usage: engine_bench [--seconds N] [--frames N]
// The audio callback's engine work (StreamEngine::pushInput + mixStreamsInto) per block with
// 0, 1 and 8 playing receive slots, at 48 kHz / 256, 512 and 1024 and 44.1 kHz / 512 and 1024:
// p50, p99 and max wall time per block and as a share of the block period. Blocks are paced like a device's callback;
// a feeder thread keeps the slots playing through receiveAudio at the stream rate, and the
// engine's own sender thread runs (joined to a signalling address nobody serves) so the send
// ring is drained as in a call. N s per configuration (default 3).
// Then the sender's per-frame work (FrameSender::makeFrame with the mode's Opus preset at
// 256 kbit/s) for each latency mode at 48 and 44.1 kHz: CPU time per frame and real-time
// factor, over N frames (default 2000). Run it in a loopback-only network:
//   unshare -n bash -c 'ip link set lo up && ./build/tools/bench/engine_bench'

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "BenchStats.h"
#include "engine/CaptureBuffer.h"
#include "engine/ConnectSettings.h"
#include "engine/FrameSender.h"
#include "engine/LatencyPreset.h"
#include "engine/SampleRing.h"
#include "engine/StreamEngine.h"
#include "net/OpusEncoderHandle.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options
{
    double seconds = 3.0;
    int frames = 2000;
};

bool parseArgs(int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc)
            o.seconds = std::max(0.5, std::atof(argv[++i]));
        else if (a == "--frames" && i + 1 < argc)
            o.frames = std::max(100, std::atoi(argv[++i]));
        else
            return false;
    }
    return true;
}

// A signal with enough in it that the codec does real work: three partials and some noise.
void fillMusic(float* interleaved, int frames, double rate, long long& position, bench::Random& rng)
{
    for (int i = 0; i < frames; ++i, ++position)
    {
        const double t = static_cast<double>(position) / rate;
        const double tone = 0.2 * std::sin(2 * M_PI * 220.0 * t) + 0.1 * std::sin(2 * M_PI * 331.0 * t) +
                            0.05 * std::sin(2 * M_PI * 1870.0 * t);
        const double noise = 0.02 * (rng.uniform() - 0.5);
        interleaved[2 * i] = static_cast<float>(tone + noise);
        interleaved[2 * i + 1] = static_cast<float>(0.8 * tone - noise);
    }
}

double cpuNowNs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// Each slot carries its own constant level, a power of two, so one output sample tells which
// slots were mixed into it.
float slotLevel(int slot)
{
    return static_cast<float>(1 << slot) / 1024.0f;
}

struct BlockResult
{
    bench::Summary wallUs;
    int shortBlocks = 0;
    int blocks = 0;
};

BlockResult measureBlocks(double rate, int block, int slotCount, double seconds)
{
    lumbrane::StreamEngine engine;
    engine.prepare(rate, block);

    lumbrane::ConnectSettings settings;
    // Nothing listens on the discard port: the room fails, the sender thread runs regardless.
    settings.serverUrl = "ws://127.0.0.1:9/peerjs";
    settings.roomCode = "bench bench bench";
    settings.listenEnabled = true;
    engine.connect(settings);
    engine.setListenEnabled(true);
    for (int s = 0; s < slotCount; ++s)
        engine.addStream("bench-" + std::to_string(s), "Bench " + std::to_string(s), 0, 20);

    // The remote side: one 20 ms frame per slot per 20 ms, as the incoming links deliver them.
    std::atomic<bool> feeding{true};
    std::thread feeder([&] {
        constexpr int frameSamples = 960;
        std::vector<std::vector<float>> frames(static_cast<std::size_t>(slotCount));
        for (int s = 0; s < slotCount; ++s)
            frames[static_cast<std::size_t>(s)].assign(2 * frameSamples, slotLevel(s));
        auto next = Clock::now();
        while (feeding.load())
        {
            for (int s = 0; s < slotCount; ++s)
                engine.receiveAudio("bench-" + std::to_string(s), frames[static_cast<std::size_t>(s)].data(),
                                    frameSamples);
            next += std::chrono::milliseconds(20);
            std::this_thread::sleep_until(next);
        }
    });

    std::vector<float> inL(static_cast<std::size_t>(block)), inR(static_cast<std::size_t>(block));
    std::vector<float> outL(static_cast<std::size_t>(block)), outR(static_cast<std::size_t>(block));
    std::vector<float> music(2 * static_cast<std::size_t>(block));
    const float* inputs[2] = {inL.data(), inR.data()};
    float* outputs[2] = {outL.data(), outR.data()};
    bench::Random rng(7);
    long long position = 0;

    const auto period = std::chrono::duration<double>(block / rate);
    const int warmBlocks = static_cast<int>(0.5 * rate / block);
    const int totalBlocks = warmBlocks + static_cast<int>(seconds * rate / block);
    const int fullMask = (1 << slotCount) - 1;
    std::vector<double> wall;
    wall.reserve(static_cast<std::size_t>(totalBlocks));
    BlockResult result;
    const auto start = Clock::now();
    for (int b = 0; b < totalBlocks; ++b)
    {
        std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(period * b));
        fillMusic(music.data(), block, rate, position, rng);
        for (int i = 0; i < block; ++i)
        {
            inL[static_cast<std::size_t>(i)] = music[2 * static_cast<std::size_t>(i)];
            inR[static_cast<std::size_t>(i)] = music[2 * static_cast<std::size_t>(i) + 1];
        }
        std::fill(outL.begin(), outL.end(), 0.0f);
        std::fill(outR.begin(), outR.end(), 0.0f);

        const auto t0 = Clock::now();
        engine.pushInput(inputs, 2, block);
        engine.mixStreamsInto(outputs, 2, block);
        const auto t1 = Clock::now();

        if (b < warmBlocks)
            continue;
        wall.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        ++result.blocks;
        const int first = static_cast<int>(std::lround(outL.front() * 1024.0f));
        const int last = static_cast<int>(std::lround(outL.back() * 1024.0f));
        if (first != fullMask || last != fullMask)
            ++result.shortBlocks;
    }
    feeding.store(false);
    feeder.join();
    engine.disconnect();
    result.wallUs = bench::summarise(wall);
    return result;
}

struct SenderResult
{
    bench::Summary cpuUs;
    double meanBytes = 0.0;
    int failed = 0;
};

SenderResult measureSender(int mode, double rate, int frames)
{
    const lumbrane::LatencyPreset preset = lumbrane::latencyPresetFor(mode);
    lumbrane::OpusEncoderHandle encoder;
    std::string error;
    SenderResult result;
    if (!encoder.init({48000, 2, 256000, preset.complexity, preset.inbandFec, preset.packetLossPercent, preset.lowDelay},
                      error))
    {
        std::fprintf(stderr, "encoder init failed: %s\n", error.c_str());
        result.failed = frames;
        return result;
    }
    lumbrane::FrameSender sender(preset.frameSamples);
    lumbrane::SampleRing ring;
    ring.reset(2 * static_cast<std::size_t>(std::floor(rate / 2.0)));
    lumbrane::CaptureBuffer sentTap;
    constexpr int chunk = 64;
    std::vector<float> music(2 * chunk);
    bench::Random rng(11);
    long long position = 0;
    const auto hostFramesPerFrame = static_cast<std::size_t>(std::ceil(preset.frameSamples * rate / 48000.0)) + 8;

    std::vector<double> cpu;
    cpu.reserve(static_cast<std::size_t>(frames));
    double bytes = 0.0;
    const int warm = 50;
    for (int f = 0; f < warm + frames; ++f)
    {
        while (ring.available() < 2 * hostFramesPerFrame)
        {
            fillMusic(music.data(), chunk, rate, position, rng);
            ring.write(music.data(), music.size());
        }
        const double t0 = cpuNowNs();
        const int length = sender.makeFrame(ring, rate, false, encoder, sentTap);
        const double t1 = cpuNowNs();
        if (f < warm)
            continue;
        if (length <= 0)
            ++result.failed;
        bytes += std::max(length, 0);
        cpu.push_back((t1 - t0) / 1000.0);
    }
    result.meanBytes = bytes / frames;
    result.cpuUs = bench::summarise(cpu);
    return result;
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parseArgs(argc, argv, options))
    {
        std::fprintf(stderr, "usage: engine_bench [--seconds N] [--frames N]\n");
        return 2;
    }

    std::printf("Audio callback engine work: pushInput + mixStreamsInto per block (wall time, paced blocks,\n"
                "%.1f s each after 0.5 s warm-up; target: p99 with 8 slots <= 1%% of the block period)\n\n",
                options.seconds);
    std::printf("%-12s %5s %8s %8s %8s %9s %9s %9s  %s\n", "config", "slots", "p50 us", "p99 us", "max us",
                "p50 %", "p99 %", "max %", "short blocks");
    struct Config
    {
        double rate;
        int block;
    };
    bool targetMet = true;
    for (const Config c : {Config{48000.0, 256}, Config{44100.0, 512}, Config{48000.0, 512}, Config{48000.0, 1024},
                           Config{44100.0, 1024}})
    {
        const double periodUs = c.block / c.rate * 1e6;
        for (int slots : {0, 1, 8})
        {
            const BlockResult r = measureBlocks(c.rate, c.block, slots, options.seconds);
            char label[32];
            std::snprintf(label, sizeof label, "%.1fk/%d", c.rate / 1000.0, c.block);
            std::printf("%-12s %5d %8.2f %8.2f %8.2f %8.3f%% %8.3f%% %8.3f%%  %d of %d\n", label, slots, r.wallUs.p50,
                        r.wallUs.p99, r.wallUs.max, 100.0 * r.wallUs.p50 / periodUs, 100.0 * r.wallUs.p99 / periodUs,
                        100.0 * r.wallUs.max / periodUs, r.shortBlocks, r.blocks);
            if (slots == 8 && r.wallUs.p99 > 0.01 * periodUs)
                targetMet = false;
        }
    }
    std::printf("target (p99, 8 slots, <= 1%% of the period): %s\n", targetMet ? "met" : "MISSED");
    std::printf("(short blocks: blocks whose first or last sample lacked a slot's audio)\n\n");

    std::printf("Sender per frame: FrameSender::makeFrame (send ring read, resampling, Opus at 256 kbit/s,\n"
                "the mode's preset; thread CPU time over %d frames)\n\n",
                options.frames);
    std::printf("%-12s %6s %8s %8s %8s %8s %8s %9s %7s\n", "mode", "rate", "mean us", "p50 us", "p99 us", "max us",
                "bytes", "RT factor", "% core");
    for (int mode : {0, 1, 2})
    {
        for (double rate : {48000.0, 44100.0})
        {
            const lumbrane::LatencyPreset preset = lumbrane::latencyPresetFor(mode);
            const SenderResult r = measureSender(mode, rate, options.frames);
            const double frameUs = preset.frameSamples / 48.0 * 1000.0;
            std::printf("%-12s %5.1fk %8.1f %8.1f %8.1f %8.1f %8.0f %8.0fx %6.2f%%%s\n", lumbrane::latencyModeName(mode),
                        rate / 1000.0, r.cpuUs.mean, r.cpuUs.p50, r.cpuUs.p99, r.cpuUs.max, r.meanBytes,
                        frameUs / r.cpuUs.mean, 100.0 * r.cpuUs.mean / frameUs,
                        r.failed > 0 ? "  (encode failures)" : "");
        }
    }
    return 0;
}
