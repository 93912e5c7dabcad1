// Usage: latency_sim [--seconds N] [--drift-minutes N] [--drift-codec] [--rate HZ] [--block N]
//                    [--vary random|split:N] [--host-late MS] [--delay MS] [--reorder PCT] [--depth N] [--seed N] [--jobs N] [--skip-grid]
//                    [--skip-drift] [--skip-stall] [--skip-thd]
// Mouth-to-ear latency of one stream on simulated time, no sleeping: the sender core
// (FrameSender + Opus with the mode's preset, paced on the sender host's clock), a seeded
// network (base delay, uniform jitter of the given spread, loss, optional reordering), the
// incoming link's jitter buffer, concealment and decoding, and a real StreamEngine receive slot
// (addStream + receiveAudio on a simulated arrival clock, mixStreamsInto as the host callback).
// The input is a quiet tone with a click every 250 ms; latency runs from the click's capture
// (inside the block handed to the send ring) to its playing (inside the mixed block).
// Grid: mode x jitter (0, 2, 5, 10, 20 ms) x loss (0, 1, 5 % at random, 1 and 5 % in bursts of
// 2-3 packets), N simulated s each (default 10).
// Drift: the sender host's clock, the receiver's clock, and the sender's audio device against
// the clock its sender thread sleeps on, each +-100 and +-500 ppm, beside a no-drift cell; N
// simulated minutes each (default 60), jitter and loss 0, PCM in place of Opus (the codec's
// delay kept) unless --drift-codec. The floor is frame + Opus lookahead + start fill + one block
// (+ delay). --depth replaces the jitter buffer's depth in the grid, to try what another would give.
// --vary: the receiver's host hands blocks of varying size, up to --block: random sizes (each
// call paced by its own length), or every period split into two calls of N and block - N
// frames, back to back.
// --host-late: a tenth of the receiver's host periods start up to MS late (the scheduler held
// the audio thread up), the next on its sound card's clock again.
// Stall: the receiver's host makes no audio calls for 2 s; how soon the latency is back.
// THD+N: a 1 kHz tone through a slot with the sender's clock 0, +-100 and +-500 ppm apart.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numeric>
#include <optional>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <opus/opus.h>

#include "BenchStats.h"
#include "engine/CaptureBuffer.h"
#include "engine/FrameSender.h"
#include "engine/LatencyPreset.h"
#include "engine/SampleRing.h"
#include "engine/StreamEngine.h"
#include "net/CallMetadata.h"
#include "net/IncomingAudio.h"
#include "net/JitterBuffer.h"
#include "net/OpusDecoderHandle.h"
#include "net/OpusEncoderHandle.h"

namespace {

// How the receiver's host sizes its calls.
struct BlockPlan
{
    enum class Kind { fixed, random, split };
    Kind kind = Kind::fixed;
    // Split: the first call of each period.
    int first = 0;
    // A tenth of the periods start up to this late, at random; the next is on time.
    double lateMs = 0.0;

    std::string describe(int block) const
    {
        switch (kind)
        {
        case Kind::random: return "random sizes 1.." + std::to_string(block);
        case Kind::split: return std::to_string(first) + " + " + std::to_string(block - first) + " per period";
        case Kind::fixed: break;
        }
        return "fixed";
    }
    std::string describeLateness() const
    {
        if (lateMs <= 0.0)
            return "";
        char text[64];
        std::snprintf(text, sizeof text, ", a tenth of calls up to %.1f ms late", lateMs);
        return text;
    }
};

struct Options
{
    double seconds = 10.0;
    double driftMinutes = 60.0;
    bool driftCodec = false;
    double rate = 48000.0;
    int block = 256;
    BlockPlan blocks;
    double delayMs = 0.0;
    double reorderPct = 0.0;
    std::uint64_t seed = 1;
    int jobs = 4;
    int depth = 0;
    bool grid = true;
    bool drift = true;
    bool stall = true;
    bool thd = true;
};

bool parseArgs(int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--seconds" && hasValue)
            o.seconds = std::max(2.0, std::atof(argv[++i]));
        else if (a == "--drift-minutes" && hasValue)
            o.driftMinutes = std::max(0.1, std::atof(argv[++i]));
        else if (a == "--drift-codec")
            o.driftCodec = true;
        else if (a == "--rate" && hasValue)
            o.rate = std::clamp(std::atof(argv[++i]), 8000.0, 192000.0);
        else if (a == "--block" && hasValue)
            o.block = std::clamp(std::atoi(argv[++i]), 16, 4096);
        else if (a == "--vary" && hasValue)
        {
            const std::string v = argv[++i];
            if (v == "random")
                o.blocks.kind = BlockPlan::Kind::random;
            else if (v.rfind("split:", 0) == 0)
            {
                o.blocks.kind = BlockPlan::Kind::split;
                o.blocks.first = std::atoi(v.c_str() + 6);
            }
            else
                return false;
        }
        else if (a == "--host-late" && hasValue)
            o.blocks.lateMs = std::clamp(std::atof(argv[++i]), 0.0, 1000.0);
        else if (a == "--delay" && hasValue)
            o.delayMs = std::max(0.0, std::atof(argv[++i]));
        else if (a == "--reorder" && hasValue)
            o.reorderPct = std::clamp(std::atof(argv[++i]), 0.0, 100.0);
        else if (a == "--seed" && hasValue)
            o.seed = std::strtoull(argv[++i], nullptr, 10);
        else if (a == "--jobs" && hasValue)
            o.jobs = std::clamp(std::atoi(argv[++i]), 1, 16);
        else if (a == "--depth" && hasValue)
            o.depth = std::clamp(std::atoi(argv[++i]), 0, 64);
        else if (a == "--skip-grid")
            o.grid = false;
        else if (a == "--skip-drift")
            o.drift = false;
        else if (a == "--skip-stall")
            o.stall = false;
        else if (a == "--skip-thd")
            o.thd = false;
        else
            return false;
    }
    if (o.blocks.kind == BlockPlan::Kind::split && (o.blocks.first < 1 || o.blocks.first >= o.block))
        return false;
    return true;
}

// The receive slot's arrival clock reads this; each simulation runs on one thread.
thread_local double simReceiverMs = 0.0;
double simArrivalClock() { return simReceiverMs; }

constexpr double clickPeriodSeconds = 0.25;
constexpr double firstClickSeconds = 0.3;
constexpr float clickLevel = 0.8f;
constexpr float toneLevel = 0.05f;
constexpr float clickThreshold = 0.35f;
// A run of exact zeros this long in the mix is the slot not playing.
constexpr int silentRunMin = 8;
constexpr double settleSeconds = 10.0;

int opusLookahead(bool lowDelay)
{
    int error = 0;
    OpusEncoder* enc = opus_encoder_create(
        48000, 2, lowDelay ? OPUS_APPLICATION_RESTRICTED_LOWDELAY : OPUS_APPLICATION_AUDIO, &error);
    if (enc == nullptr)
        return 0;
    opus_int32 lookahead = 0;
    opus_encoder_ctl(enc, OPUS_GET_LOOKAHEAD(&lookahead));
    opus_encoder_destroy(enc);
    return lookahead;
}

struct Cell
{
    int mode = 0;
    double jitterMs = 0.0;
    double lossPct = 0.0;
    // Losses come in bursts of 2 or 3 packets (the same share overall) instead of one by one.
    bool lossBursts = false;
    double reorderPct = 0.0;
    double delayMs = 0.0;
    double senderPpm = 0.0;
    double receiverPpm = 0.0;
    // The sender's audio device against the sender host's own clock.
    double devicePpm = 0.0;
    double seconds = 20.0;
    bool realCodec = true;
    double rate = 48000.0;
    int block = 256;
    BlockPlan blocks;
    std::uint64_t seed = 1;
    // 0: the incoming link's depth for the mode; otherwise a what-if depth.
    int depth = 0;
    // The receiver's host makes no audio calls for stallSeconds from stallAt (true time, s).
    double stallAt = 0.0;
    double stallSeconds = 0.0;
};

struct CellResult
{
    bench::Summary latencyMs;
    double floorMs = 0.0;
    double startFillMs = 0.0;
    double lookaheadMs = 0.0;
    double underrunsPerMin = 0.0;
    double settledUnderrunsPerMin = 0.0;
    double settledSilentPct = 0.0;
    // Silent gaps in the first settleSeconds of playing.
    int startGaps = 0;
    double silentPct = 0.0;
    int clicksSent = 0;
    int clicksHeard = 0;
    double firstLatencyMs = 0.0;
    double lastLatencyMs = 0.0;
    // Steps of the click latency between neighbours: down = audio dropped, up = silence added.
    int stepsDown = 0;
    int stepsUp = 0;
    double endTargetMs = 0.0;
    double endJitterMs = 0.0;
    long long packetsSent = 0;
    long long packetsLost = 0;
    // Clicks whose frame's packet the network lost: no receiver can play those.
    int clicksLost = 0;
    // Frames concealed or rebuilt from FEC, and per frame handed to the slot.
    long long framesConcealed = 0;
    double concealedPct = 0.0;
    // Stall cells: mean click latency before the stall, the first after, the largest after, and
    // how long after the stall's end the latency came back within one frame of the one before
    // (negative: never).
    double beforeStallMs = 0.0;
    double firstAfterStallMs = 0.0;
    double maxAfterStallMs = 0.0;
    double backAfterSeconds = -1.0;
};

// Holds decoded audio back by the codec's delay when the codec itself is left out.
class DelayLine
{
public:
    explicit DelayLine(int frames) : buffer(2 * static_cast<std::size_t>(std::max(frames, 1)), 0.0f), delay(frames) {}

    void process(float* interleaved, int frames)
    {
        if (delay <= 0)
            return;
        for (int i = 0; i < 2 * frames; ++i)
        {
            const float in = interleaved[i];
            interleaved[i] = buffer[pos];
            buffer[pos] = in;
            if (++pos == buffer.size())
                pos = 0;
        }
    }

private:
    std::vector<float> buffer;
    int delay;
    std::size_t pos = 0;
};

struct Arrival
{
    double time;
    long long order;
    std::uint16_t sequence;
    std::vector<std::uint8_t> payload;
    bool operator>(const Arrival& other) const
    {
        return time != other.time ? time > other.time : order > other.order;
    }
};

CellResult runCell(const Cell& cell)
{
    CellResult result;
    const lumbrane::LatencyPreset preset = lumbrane::latencyPresetFor(cell.mode);
    const int frameSize = preset.frameSamples;
    const double frameMs = frameSize / 48.0;
    const double rate = cell.rate;
    const int block = cell.block;
    const double senderScale = 1.0 + cell.senderPpm * 1e-6;
    const double receiverScale = 1.0 + cell.receiverPpm * 1e-6;
    const int lookahead = opusLookahead(preset.lowDelay);
    bench::Random rng(cell.seed * 1000003ull + static_cast<std::uint64_t>(cell.mode) * 7919ull +
                      static_cast<std::uint64_t>(cell.jitterMs * 16) * 131ull +
                      static_cast<std::uint64_t>(cell.lossPct * 16) + (cell.lossBursts ? 77ull : 0ull));
    // Bursts of 2-3: a burst starts with the chance that gives the cell's share overall.
    const double lossShare = cell.lossPct / 100.0;
    const double burstStart = lossShare / (2.5 * std::max(1e-9, 1.0 - lossShare));
    int burstLeft = 0;

    // The start fill the slot begins with at no jitter and no fixed target.
    const double baseTarget = preset.targetLatency * 1000.0;
    const double startFillMs =
        preset.adaptive ? std::clamp(baseTarget, std::min(2.0 * frameMs, 200.0), 200.0) : baseTarget;
    result.lookaheadMs = lookahead / 48.0;
    result.startFillMs = startFillMs;
    result.floorMs = frameMs + result.lookaheadMs + startFillMs + block / rate * 1000.0 + cell.delayMs;

    // Sender: the send ring as the engine sizes it, the frame work and the encoder.
    lumbrane::SampleRing sendRing;
    sendRing.reset(2 * static_cast<std::size_t>(std::floor(rate / 2.0)));
    lumbrane::FrameSender sender(frameSize);
    lumbrane::CaptureBuffer sentTap;
    lumbrane::OpusEncoderHandle encoder;
    std::string error;
    if (cell.realCodec &&
        !encoder.init({48000, 2, 256000, preset.complexity, preset.inbandFec, preset.packetLossPercent, preset.lowDelay},
                      error))
    {
        std::fprintf(stderr, "encoder init failed: %s\n", error.c_str());
        return result;
    }

    // Receiver: the incoming link's pieces, then a real engine slot.
    const nlohmann::json metadata = {{"name", "sim"}, {"mode", lumbrane::latencyModeName(cell.mode)},
                                     {"frameMs", lumbrane::latencyFrameMs(cell.mode)}};
    // The link's own ordering, concealment and decoding; PCM cells order with the same wait
    // and repeat the last frame for a lost one.
    std::optional<lumbrane::IncomingAudio::WaitLimit> waitLimit;
    if (cell.depth > 0)
        waitLimit = lumbrane::IncomingAudio::WaitLimit{static_cast<std::size_t>(cell.depth),
                                                       lumbrane::IncomingAudio::waitLimitFor(frameSize).ms};
    lumbrane::IncomingAudio incoming;
    if (!incoming.start(lumbrane::callFrameSamples(metadata), error, waitLimit))
    {
        std::fprintf(stderr, "decoder init failed: %s\n", error.c_str());
        return result;
    }
    const auto pcmWait = waitLimit ? *waitLimit : lumbrane::IncomingAudio::waitLimitFor(frameSize);
    lumbrane::JitterBuffer jitter(pcmWait.packets, pcmWait.ms, frameMs);
    constexpr int maxFrameSamples = 5760;
    const int frameSamples = lumbrane::callFrameSamples(metadata);
    std::vector<float> pcm(2 * maxFrameSamples, 0.0f);
    std::vector<float> lastPcm(2 * maxFrameSamples, 0.0f);
    DelayLine codecDelay(cell.realCodec ? 0 : lookahead);

    lumbrane::StreamEngine engine;
    engine.prepare(rate, block);
    engine.setArrivalClock(&simArrivalClock);
    engine.setListenEnabled(true);
    const std::string connectionId = "sim-call";
    engine.addStream(connectionId, "sim", cell.mode, lumbrane::latencyFrameMs(cell.mode));
    long long framesHanded = 0;
    long long framesConcealed = 0;
    incoming.onFrame = [&](const float* samples, int count) {
        ++framesHanded;
        engine.receiveAudio(connectionId, samples, count);
    };

    // PCM in place of Opus: a frame for every lost packet, up to the link's limit per gap.
    auto deliver = [&](const lumbrane::JitterBuffer::Packet& packet) {
        const int concealed = std::min(packet.lostBefore, lumbrane::IncomingAudio::concealLimitFor(frameSamples));
        for (int i = 0; i < concealed; ++i)
            engine.receiveAudio(connectionId, lastPcm.data(), frameSamples);
        framesHanded += concealed;
        framesConcealed += concealed;
        const int samples = static_cast<int>(packet.payload.size() / (2 * sizeof(float)));
        std::memcpy(pcm.data(), packet.payload.data(), packet.payload.size());
        codecDelay.process(pcm.data(), samples);
        std::copy_n(pcm.begin(), 2 * samples, lastPcm.begin());
        if (samples > 0)
        {
            engine.receiveAudio(connectionId, pcm.data(), samples);
            ++framesHanded;
        }
    };

    // Input: a quiet tone and a click every clickPeriod samples of the sender's stream.
    const auto clickPeriod = static_cast<long long>(std::llround(clickPeriodSeconds * rate));
    const auto firstClick = static_cast<long long>(std::llround(firstClickSeconds * rate));
    std::vector<double> clickCapture;
    // One whole number of the tone's cycles, so the table repeats without a seam.
    const auto wholeRate = static_cast<long long>(std::llround(rate));
    const long long toneHz = 440;
    std::vector<float> tone(static_cast<std::size_t>(wholeRate / std::gcd(wholeRate, toneHz)));
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = toneLevel * static_cast<float>(std::sin(2.0 * M_PI * static_cast<double>(toneHz) *
                                                          static_cast<double>(i) / static_cast<double>(wholeRate)));
    std::vector<float> inputBlock(2 * static_cast<std::size_t>(block));
    // The sender's audio device may run apart from the clock its sender thread sleeps on.
    const double deviceScale = senderScale * (1.0 + cell.devicePpm * 1e-6);
    const double senderSampleSeconds = 1.0 / (rate * deviceScale);
    const double receiverSampleSeconds = 1.0 / (rate * receiverScale);

    // The three clocked activities and the network's arrivals, in true time.
    // The phases come from the seed alone, so the cells of one mode differ only in the network.
    bench::Random phaseRng(cell.seed);
    const double senderPhase = phaseRng.uniform() * frameMs / 1000.0;
    const double outputPhase = phaseRng.uniform() * block / rate;
    long long inputBlocks = 0;
    long long senderTicks = 0;
    // The receiver's host: samples handed so far, and the next call's size and the sample its
    // time is counted from (a split period's second call comes at the period's start too).
    long long outputSamples = 0;
    long long callAtSample = 0;
    int callSize = block;
    bool secondOfPeriod = false;
    bench::Random blockRng(cell.seed * 7717ull + 3ull);
    bench::Random lateRng(cell.seed * 6151ull + 5ull);
    double callLateSeconds = 0.0;
    // A call never comes before the one before it returned.
    double lastCallAt = 0.0;
    auto planCall = [&] {
        callAtSample = outputSamples;
        callLateSeconds = 0.0;
        // A split period's second call follows its first, late or not.
        if (cell.blocks.lateMs > 0.0 && !secondOfPeriod && lateRng.uniform() < 0.1)
            callLateSeconds = lateRng.uniform() * cell.blocks.lateMs / 1000.0;
        switch (cell.blocks.kind)
        {
        case BlockPlan::Kind::fixed: callSize = block; break;
        case BlockPlan::Kind::random:
            callSize = std::min(block, 1 + static_cast<int>(blockRng.uniform() * block));
            break;
        case BlockPlan::Kind::split:
            callSize = secondOfPeriod ? block - cell.blocks.first : cell.blocks.first;
            if (secondOfPeriod)
                callAtSample = outputSamples - cell.blocks.first;
            break;
        }
    };
    auto callDone = [&] {
        outputSamples += callSize;
        secondOfPeriod = cell.blocks.kind == BlockPlan::Kind::split && !secondOfPeriod;
        planCall();
    };
    planCall();
    // The receive link's timer, on the receiver's clock (ms): it asks the link when to check next.
    double timerAtMs = 0.0;
    long long arrivalOrder = 0;
    std::priority_queue<Arrival, std::vector<Arrival>, std::greater<>> network;
    // Per packet sent: its frame holds a click; the network lost it.
    std::vector<bool> packetHasClick;
    std::vector<bool> packetLost;
    const double end = cell.seconds;

    std::vector<float> outL(static_cast<std::size_t>(block)), outR(static_cast<std::size_t>(block));
    float* outputs[2] = {outL.data(), outR.data()};
    std::vector<double> latencies;
    bool audible = false;
    long long audibleSamples = 0;
    long long silentSamples = 0;
    long long underruns = 0;
    // The first seconds hold the sender's settling; drift is judged on what follows.
    const auto settleSamples = static_cast<long long>(settleSeconds * rate);
    long long settledSilent = 0;
    long long settledUnderruns = 0;
    int zeroRun = 0;
    bool inSilence = false;
    double lastDetection = -1.0;
    double previousLatency = result.floorMs / 1000.0;
    long long lastMatched = -1;
    bool havePrevious = false;
    double beforeSum = 0.0;
    int beforeCount = 0;
    bool seenAfterStall = false;

    auto nextInput = [&] { return static_cast<double>(inputBlocks + 1) * block * senderSampleSeconds; };
    auto nextTick = [&] { return senderPhase + static_cast<double>(senderTicks) * frameMs / 1000.0 / senderScale; };
    auto nextOutput = [&] {
        return std::max(lastCallAt, outputPhase + static_cast<double>(callAtSample) * receiverSampleSeconds +
                                        callLateSeconds);
    };
    // The receive link's timer conceals overdue frames.
    auto nextTimer = [&] { return timerAtMs / 1000.0 / receiverScale; };

    for (;;)
    {
        const double tIn = nextInput();
        const double tTick = nextTick();
        const double tOut = nextOutput();
        const double tNet = network.empty() ? 1e300 : network.top().time;
        const double tTimer = cell.realCodec ? nextTimer() : 1e300;
        const double now = std::min({tIn, tTick, tOut, tNet, tTimer});
        if (now > end)
            break;
        if (now == tIn)
        {
            // The block captured during the last block period reaches pushInput's send ring.
            const long long first = inputBlocks * block;
            for (int j = 0; j < block; ++j)
            {
                const long long s = first + j;
                float v = tone[static_cast<std::size_t>(s % static_cast<long long>(tone.size()))];
                if (s >= firstClick && (s - firstClick) % clickPeriod == 0)
                {
                    v += clickLevel;
                    clickCapture.push_back(tIn - static_cast<double>(block - j) * senderSampleSeconds);
                }
                inputBlock[2 * static_cast<std::size_t>(j)] = v;
                inputBlock[2 * static_cast<std::size_t>(j) + 1] = v;
            }
            sendRing.write(inputBlock.data(), inputBlock.size());
            ++inputBlocks;
        }
        else if (now == tTick)
        {
            const int length = sender.makeFrame(sendRing, rate, false, encoder, sentTap);
            std::vector<std::uint8_t> payload;
            if (cell.realCodec && length > 0)
            {
                payload.assign(sender.packetData(), sender.packetData() + length);
            }
            else if (!cell.realCodec)
            {
                const auto* bytes = reinterpret_cast<const std::uint8_t*>(sender.frameData());
                payload.assign(bytes, bytes + 2 * frameSize * sizeof(float));
            }
            if (!payload.empty())
            {
                const auto sequence = static_cast<std::uint16_t>(result.packetsSent & 0xFFFF);
                ++result.packetsSent;
                bool lost = false;
                if (cell.lossBursts)
                {
                    if (burstLeft == 0 && rng.uniform() < burstStart)
                        burstLeft = rng.uniform() < 0.5 ? 2 : 3;
                    lost = burstLeft > 0;
                    burstLeft = std::max(0, burstLeft - 1);
                }
                else
                {
                    lost = rng.uniform() * 100.0 < cell.lossPct;
                }
                const float* frame = sender.frameData();
                packetHasClick.push_back(
                    std::any_of(frame, frame + 2 * frameSize, [](float v) { return std::abs(v) >= clickThreshold; }));
                packetLost.push_back(lost);
                if (lost)
                {
                    ++result.packetsLost;
                }
                else
                {
                    double delayMs = cell.delayMs + rng.uniform() * cell.jitterMs;
                    if (rng.uniform() * 100.0 < cell.reorderPct)
                        delayMs += (1.0 + std::floor(rng.uniform() * 3.0)) * frameMs;
                    network.push({now + delayMs / 1000.0, arrivalOrder++, sequence, std::move(payload)});
                }
            }
            ++senderTicks;
        }
        else if (now == tNet)
        {
            // The queue's top is const only to guard the order, which the pop right after ends.
            Arrival arrival = std::move(const_cast<Arrival&>(network.top()));
            network.pop();
            simReceiverMs = now * receiverScale * 1000.0;
            if (cell.realCodec)
            {
                incoming.receive(arrival.sequence, 1u, arrival.payload.data(), arrival.payload.size(),
                                 simReceiverMs, true);
            }
            else
            {
                jitter.push(arrival.sequence, std::move(arrival.payload), 1u, simReceiverMs);
                while (auto next = jitter.pop(simReceiverMs))
                    deliver(*next);
            }
        }
        else if (now == tTimer)
        {
            simReceiverMs = now * receiverScale * 1000.0;
            incoming.concealOverdue(simReceiverMs);
            timerAtMs = incoming.nextCheckMs(simReceiverMs);
        }
        else
        {
            if (cell.stallSeconds > 0.0 && now >= cell.stallAt && now < cell.stallAt + cell.stallSeconds)
            {
                // The host makes no call; its clock runs on.
                callDone();
                continue;
            }
            simReceiverMs = now * receiverScale * 1000.0;
            lastCallAt = now;
            std::fill(outL.begin(), outL.end(), 0.0f);
            std::fill(outR.begin(), outR.end(), 0.0f);
            engine.mixStreamsInto(outputs, 2, callSize);
            const double callStart = outputPhase + static_cast<double>(outputSamples) * receiverSampleSeconds;
            for (int j = 0; j < callSize; ++j)
            {
                const float v = outL[static_cast<std::size_t>(j)];
                if (!audible)
                {
                    if (v == 0.0f)
                        continue;
                    audible = true;
                }
                ++audibleSamples;
                if (v == 0.0f)
                {
                    ++zeroRun;
                    const bool settled = audibleSamples > settleSamples;
                    if (zeroRun == silentRunMin)
                    {
                        silentSamples += silentRunMin;
                        if (settled)
                            settledSilent += silentRunMin;
                        if (!inSilence)
                        {
                            ++underruns;
                            if (settled)
                                ++settledUnderruns;
                            else
                                ++result.startGaps;
                        }
                        inSilence = true;
                    }
                    else if (zeroRun > silentRunMin)
                    {
                        ++silentSamples;
                        if (settled)
                            ++settledSilent;
                    }
                    continue;
                }
                zeroRun = 0;
                inSilence = false;
                const double played = callStart + j * receiverSampleSeconds;
                if (std::abs(v) < clickThreshold || played - lastDetection < clickPeriodSeconds / 2)
                    continue;
                lastDetection = played;
                // The click heard is the one whose latency lies nearest the last one's.
                long long best = -1;
                double bestDistance = 1e300;
                for (long long c = lastMatched + 1; c < static_cast<long long>(clickCapture.size()); ++c)
                {
                    const double latency = played - clickCapture[static_cast<std::size_t>(c)];
                    if (latency <= 0.0)
                        break;
                    const double distance = std::abs(latency - previousLatency);
                    if (distance < bestDistance)
                    {
                        bestDistance = distance;
                        best = c;
                    }
                }
                if (best < 0)
                    continue;
                const double latency = played - clickCapture[static_cast<std::size_t>(best)];
                if (havePrevious)
                {
                    const double step = latency - previousLatency;
                    if (step < -0.001)
                        ++result.stepsDown;
                    else if (step > 0.001)
                        ++result.stepsUp;
                }
                else
                {
                    result.firstLatencyMs = latency * 1000.0;
                }
                havePrevious = true;
                previousLatency = latency;
                lastMatched = best;
                latencies.push_back(latency * 1000.0);
                if (cell.stallSeconds > 0.0)
                {
                    const double stallEnd = cell.stallAt + cell.stallSeconds;
                    if (played < cell.stallAt && played > cell.stallAt - 3.0)
                    {
                        beforeSum += latency * 1000.0;
                        ++beforeCount;
                    }
                    else if (played >= stallEnd)
                    {
                        const double before = beforeCount > 0 ? beforeSum / beforeCount : 0.0;
                        if (!seenAfterStall)
                            result.firstAfterStallMs = latency * 1000.0;
                        seenAfterStall = true;
                        result.maxAfterStallMs = std::max(result.maxAfterStallMs, latency * 1000.0);
                        const bool within = std::abs(latency * 1000.0 - before) <= frameMs;
                        if (within && result.backAfterSeconds < 0.0)
                            result.backAfterSeconds = played - stallEnd;
                        else if (!within)
                            result.backAfterSeconds = -1.0;
                    }
                }
            }
            callDone();
        }
    }

    if (cell.realCodec)
        framesConcealed = static_cast<long long>(incoming.stats().concealed.load());
    result.framesConcealed = framesConcealed;
    result.concealedPct =
        framesHanded > 0 ? 100.0 * static_cast<double>(framesConcealed) / static_cast<double>(framesHanded) : 0.0;
    // The codec spreads a click over its own packet and the next (the lookahead), so losing
    // either loses the click.
    for (std::size_t k = 0; k < packetHasClick.size(); ++k)
        if (packetHasClick[k] && (packetLost[k] || (k + 1 < packetLost.size() && packetLost[k + 1])))
            ++result.clicksLost;
    result.clicksSent = static_cast<int>(clickCapture.size());
    result.clicksHeard = static_cast<int>(latencies.size());
    result.lastLatencyMs = havePrevious ? previousLatency * 1000.0 : 0.0;
    const double audibleSeconds = static_cast<double>(audibleSamples) * receiverSampleSeconds;
    result.underrunsPerMin = audibleSeconds > 0.0 ? static_cast<double>(underruns) * 60.0 / audibleSeconds : 0.0;
    result.silentPct =
        audibleSamples > 0 ? 100.0 * static_cast<double>(silentSamples) / static_cast<double>(audibleSamples) : 100.0;
    const double settledSeconds =
        static_cast<double>(std::max(0ll, audibleSamples - settleSamples)) * receiverSampleSeconds;
    result.settledUnderrunsPerMin =
        settledSeconds > 0.0 ? static_cast<double>(settledUnderruns) * 60.0 / settledSeconds : 0.0;
    result.settledSilentPct =
        settledSeconds > 0.0 ? 100.0 * static_cast<double>(settledSilent) / (settledSeconds / receiverSampleSeconds) : 0.0;
    const auto stats = engine.getReceiveStats();
    result.endTargetMs = preset.adaptive ? stats.targetMs : startFillMs;
    result.endJitterMs = stats.jitterMs;
    result.latencyMs = bench::summarise(latencies);
    result.beforeStallMs = beforeCount > 0 ? beforeSum / beforeCount : 0.0;
    return result;
}

// A cell with the run's rate, block, delay and seed.
Cell cellFor(const Options& options, int mode, double seconds)
{
    Cell c;
    c.mode = mode;
    c.delayMs = options.delayMs;
    c.seconds = seconds;
    c.rate = options.rate;
    c.block = options.block;
    c.blocks = options.blocks;
    c.seed = options.seed;
    return c;
}

// Runs the cells on a few threads; each cell is independent and seeded, so the figures do
// not depend on the thread count.
std::vector<CellResult> runAll(const std::vector<Cell>& cells, int jobs, double& wallSeconds)
{
    const auto started = std::chrono::steady_clock::now();
    std::vector<CellResult> results(cells.size());
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (int j = 0; j < jobs; ++j)
        workers.emplace_back([&] {
            for (std::size_t i = next.fetch_add(1); i < cells.size(); i = next.fetch_add(1))
                results[i] = runCell(cells[i]);
        });
    for (auto& w : workers)
        w.join();
    wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return results;
}

void printGrid(const Options& options)
{
    struct Loss
    {
        double pct;
        bool bursts;
    };
    const Loss losses[] = {{0.0, false}, {1.0, false}, {5.0, false}, {1.0, true}, {5.0, true}};
    std::vector<Cell> cells;
    for (int mode : {0, 1, 2})
        for (double jitterMs : {0.0, 2.0, 5.0, 10.0, 20.0})
            for (const Loss& loss : losses)
            {
                Cell c = cellFor(options, mode, options.seconds);
                c.jitterMs = jitterMs;
                c.lossPct = loss.pct;
                c.lossBursts = loss.bursts;
                c.reorderPct = options.reorderPct;
                c.depth = options.depth;
                cells.push_back(c);
            }
    double took = 0.0;
    const auto results = runAll(cells, options.jobs, took);

    std::printf("Latency grid: %.1f kHz / %d (host blocks %s%s), %.0f s simulated per cell, network delay %.1f ms + "
                "uniform jitter [0, J], reorder %.1f %%, seed %llu, jitter-buffer depth %s\n",
                options.rate / 1000.0, options.block, options.blocks.describe(options.block).c_str(),
                options.blocks.describeLateness().c_str(), options.seconds, options.delayMs, options.reorderPct,
                static_cast<unsigned long long>(options.seed),
                options.depth > 0 ? std::to_string(options.depth).c_str() : "of the link");
    std::printf("floor = frame + Opus lookahead + start fill + one block (+ delay); latencies in ms; loss r = "
                "random, b = bursts of 2-3\n");
    std::printf("targets: no loss with J <= 20: no gap, every click, nothing concealed; loss of 1 and 5 %% (random or "
                "bursts)\nwith J <= 10: no gap, every click but those the lost packets carried, concealed%% at most the "
                "loss, mean at most one frame above the 0 %% cell\n\n");
    std::printf("%-11s %5s %6s %7s %7s %7s %7s %9s %8s %7s %5s %7s %10s %8s %7s %8s %s\n", "mode", "J ms", "loss",
                "floor", "mean", "p95", "-floor", "gaps/min", "silent%", "clicks", "c.lost", "lost%", "concealed%",
                "target", "jit ms", "vs 0%", "verdict");
    int previousMode = -1;
    int missed = 0;
    for (std::size_t i = 0; i < cells.size(); ++i)
    {
        const Cell& c = cells[i];
        const CellResult& r = results[i];
        if (c.mode != previousMode && previousMode >= 0)
            std::printf("\n");
        previousMode = c.mode;
        // The same mode and jitter at no loss comes first in its row group.
        const std::size_t lossless = i - i % std::size(losses);
        const double versus = r.latencyMs.mean - results[lossless].latencyMs.mean;
        const double frameMs = lumbrane::latencyPresetFor(c.mode).frameSamples / 48.0;
        const char* verdict = "";
        const double lostPct =
            r.packetsSent > 0 ? 100.0 * static_cast<double>(r.packetsLost) / static_cast<double>(r.packetsSent) : 0.0;
        bool judged = false;
        bool met = true;
        if (c.lossPct == 0.0 && c.jitterMs <= 20.0)
        {
            // Jitter the buffer can absorb costs no real audio.
            judged = true;
            met = r.underrunsPerMin == 0.0 && r.clicksHeard == r.clicksSent && r.concealedPct == 0.0;
        }
        else if (c.lossPct > 0.0 && c.jitterMs <= 10.0)
        {
            // Only what was lost is made up, and the stream never falls silent.
            judged = true;
            const int leftByLoss = r.clicksSent - r.clicksLost;
            met = r.underrunsPerMin == 0.0 && versus <= frameMs && r.clicksHeard >= leftByLoss &&
                  r.framesConcealed <= r.packetsLost;
        }
        if (judged)
        {
            verdict = met ? "met" : "MISSED";
            missed += met ? 0 : 1;
        }
        std::printf("%-11s %5.0f %4.0f%%%c %7.1f %7.1f %7.1f %+7.1f %9.2f %7.2f%% %3d/%-3d %6d %6.2f%% %9.2f%% %8.1f %7.2f "
                    "%+8.1f %s\n",
                    lumbrane::latencyModeName(c.mode), c.jitterMs, c.lossPct, c.lossPct > 0 ? (c.lossBursts ? 'b' : 'r') : ' ',
                    r.floorMs, r.latencyMs.mean, r.latencyMs.p95, r.latencyMs.mean - r.floorMs, r.underrunsPerMin,
                    r.silentPct, r.clicksHeard, r.clicksSent, r.clicksLost, lostPct, r.concealedPct, r.endTargetMs,
                    r.endJitterMs, versus, verdict);
    }
    std::printf("\n(-floor: mean minus floor; gaps/min: silent gaps per minute of playing; clicks: heard/sent;\n"
                " c.lost: clicks whose packet (or the next, which the codec spreads them into) was lost;\n"
                " lost%%: packets the network lost; concealed%%: frames concealed or rebuilt from FEC per frame\n"
                " handed to the slot;\n"
                " target: the slot's buffer target at the end; jit ms: the slot's measured arrival jitter;\n"
                " vs 0%%: mean minus the same mode and jitter at no loss)  targets missed: %d\n",
                missed);

    // At no jitter the latency is fixed by where the sender's ticks and the output blocks fall
    // against the input blocks, so the target is judged over several such phases.
    constexpr int phases = 8;
    std::vector<Cell> sweep;
    for (int mode : {0, 1, 2})
        for (int k = 0; k < phases; ++k)
        {
            Cell c = cellFor(options, mode, 3.0);
            c.seed = options.seed + 1000 + static_cast<std::uint64_t>(k);
            sweep.push_back(c);
        }
    double sweptSeconds = 0.0;
    const auto swept = runAll(sweep, options.jobs, sweptSeconds);
    const double blockMs = options.block / options.rate * 1000.0;
    std::printf("\nTarget at no jitter and no loss: mean within one block + 1 ms (%.1f ms) of the floor,\n"
                "over %d phases of the sender's ticks and the output blocks (3 s each)\n",
                blockMs + 1.0, phases);
    for (int mode : {0, 1, 2})
    {
        double sum = 0.0, lo = 1e300, hi = -1e300;
        const CellResult* any = nullptr;
        for (std::size_t i = 0; i < sweep.size(); ++i)
        {
            if (sweep[i].mode != mode)
                continue;
            any = &swept[i];
            sum += swept[i].latencyMs.mean;
            lo = std::min(lo, swept[i].latencyMs.mean);
            hi = std::max(hi, swept[i].latencyMs.mean);
        }
        if (any == nullptr)
            continue;
        const double mean = sum / phases;
        const double worst = hi - any->floorMs;
        std::printf("  %-11s floor %.1f (frame %.1f + lookahead %.1f + start %.1f + block %.1f): mean %.1f "
                    "(%+.1f), phases %.1f..%.1f (worst %+.1f): %s\n",
                    lumbrane::latencyModeName(mode), any->floorMs, lumbrane::latencyPresetFor(mode).frameSamples / 48.0,
                    any->lookaheadMs, any->startFillMs, blockMs, mean, mean - any->floorMs, lo, hi, worst,
                    worst <= blockMs + 1.0 ? "met" : "MISSED");
    }
    std::printf("(grid took %.1f s of wall time on %d threads)\n\n", took, options.jobs);
}

void printDrift(const Options& options)
{
    // Per mode: no drift first, then the sender host's clock, the receiver's clock and the
    // sender's audio device against its own host clock, each +-100 and +-500 ppm.
    enum class End { none, sender, receiver, device };
    struct DriftCell
    {
        End end;
        double ppm;
    };
    std::vector<DriftCell> kinds{{End::none, 0.0}};
    for (End end : {End::sender, End::receiver, End::device})
        for (double ppm : {100.0, -100.0, 500.0, -500.0})
            kinds.push_back({end, ppm});
    std::vector<Cell> cells;
    for (int mode : {0, 1, 2})
        for (const auto& k : kinds)
        {
            Cell c = cellFor(options, mode, options.driftMinutes * 60.0);
            if (k.end == End::sender)
                c.senderPpm = k.ppm;
            else if (k.end == End::receiver)
                c.receiverPpm = k.ppm;
            else if (k.end == End::device)
                c.devicePpm = k.ppm;
            c.realCodec = options.driftCodec;
            cells.push_back(c);
        }
    double took = 0.0;
    const auto results = runAll(cells, options.jobs, took);

    std::printf("Clock drift: %.0f simulated minutes each, no jitter or loss, %s\n", options.driftMinutes,
                options.driftCodec ? "Opus" : "PCM with the codec's delay in place of Opus");
    std::printf("targets: no silent gap (after the first %.0f s of playing) and the latency at the end within one "
                "frame of the no-drift cell's\n\n",
                settleSeconds);
    std::printf("%-11s %-9s %6s %7s %8s %8s %8s %6s %9s %8s %6s %6s %8s %s\n", "mode", "clock", "ppm", "floor", "first",
                "last", "max", "start", "gaps/min", "silent%", "drops", "gaps", "vs 0ppm", "verdict");
    int missed = 0;
    for (std::size_t i = 0; i < cells.size(); ++i)
    {
        const Cell& c = cells[i];
        const CellResult& r = results[i];
        const std::size_t reference = i - i % kinds.size();
        const auto& k = kinds[i % kinds.size()];
        if (i > 0 && reference == i)
            std::printf("\n");
        const double frameMs = lumbrane::latencyPresetFor(c.mode).frameSamples / 48.0;
        const double versus = r.lastLatencyMs - results[reference].lastLatencyMs;
        const bool met = r.settledSilentPct == 0.0 && std::abs(versus) <= frameMs;
        missed += met ? 0 : 1;
        const char* clock = k.end == End::sender ? "sender" : k.end == End::receiver ? "receiver"
                                                          : k.end == End::device   ? "device"
                                                                                   : "none";
        std::printf("%-11s %-9s %+6.0f %7.1f %8.1f %8.1f %8.1f %6d %9.3f %7.3f%% %6d %6d %+8.1f %s\n",
                    lumbrane::latencyModeName(c.mode), clock, k.ppm, r.floorMs, r.firstLatencyMs, r.lastLatencyMs,
                    r.latencyMs.max, r.startGaps, r.settledUnderrunsPerMin, r.settledSilentPct, r.stepsDown, r.stepsUp,
                    versus, met ? "met" : "MISSED");
    }
    std::printf("\n(clock: which clock runs apart -- the sender host's against the receiver's, the receiver's, or the\n"
                " sender's audio device against its own host clock; first/last/max: click latency in ms; start:\n"
                " silent gaps in the first %.0f s of playing; gaps/min and silent%%: after those; drops/gaps: steps\n"
                " down/up of the latency between clicks; vs 0ppm: last minus the no-drift cell's last)  missed: %d\n",
                settleSeconds, missed);
    std::printf("(drift took %.1f s of wall time on %d threads)\n\n", took, options.jobs);
}

void printStall(const Options& options)
{
    std::vector<Cell> cells;
    for (int mode : {0, 1, 2})
    {
        Cell c = cellFor(options, mode, 16.0);
        c.stallAt = 10.0;
        c.stallSeconds = 2.0;
        cells.push_back(c);
    }
    double took = 0.0;
    const auto results = runAll(cells, options.jobs, took);
    std::printf("A 2 s stall of the receiver's host (no audio calls from 10 s to 12 s), Opus, no jitter or loss\n");
    std::printf("target: the latency back within one frame of the one before the stall within 1 s, and never more "
                "than twice the target plus a frame above the floor's other parts\n\n");
    std::printf("%-11s %8s %8s %8s %10s %s\n", "mode", "before", "first", "max", "back in s", "verdict");
    for (std::size_t i = 0; i < cells.size(); ++i)
    {
        const CellResult& r = results[i];
        const bool met = r.backAfterSeconds >= 0.0 && r.backAfterSeconds <= 1.0;
        std::printf("%-11s %8.1f %8.1f %8.1f %10.2f %s\n", lumbrane::latencyModeName(cells[i].mode), r.beforeStallMs,
                    r.firstAfterStallMs, r.maxAfterStallMs, r.backAfterSeconds, met ? "met" : "MISSED");
    }
    std::printf("(before: mean click latency over the 3 s before the stall; first/max: after it, ms; back in s: from\n"
                " the stall's end until the latency stays within a frame of before, -1 = never)\n\n");
}

struct SineFit
{
    double w = 0.0;
    double signal = 0.0;
    double residual = 0.0;
};

// Least squares of a cos(wn) + b sin(wn) + c over the samples: the fitted sine's energy and
// what is left.
SineFit sineFit(const std::vector<float>& x, double w)
{
    double m[3][3] = {}, v[3] = {};
    for (std::size_t n = 0; n < x.size(); ++n)
    {
        const double basis[3] = {std::cos(w * static_cast<double>(n)), std::sin(w * static_cast<double>(n)), 1.0};
        for (int r = 0; r < 3; ++r)
        {
            v[r] += basis[r] * x[n];
            for (int q = 0; q < 3; ++q)
                m[r][q] += basis[r] * basis[q];
        }
    }
    auto det = [](const double a[3][3]) {
        return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) - a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
               a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
    };
    // Cramer's rule on the 3 x 3 normal equations.
    const double d = det(m);
    double coef[3];
    for (int k = 0; k < 3; ++k)
    {
        double t[3][3];
        for (int r = 0; r < 3; ++r)
            for (int q = 0; q < 3; ++q)
                t[r][q] = q == k ? v[r] : m[r][q];
        coef[k] = det(t) / d;
    }
    SineFit fit;
    fit.w = w;
    for (std::size_t n = 0; n < x.size(); ++n)
    {
        const double sine = coef[0] * std::cos(w * static_cast<double>(n)) + coef[1] * std::sin(w * static_cast<double>(n));
        fit.signal += sine * sine;
        const double e = x[n] - sine - coef[2];
        fit.residual += e * e;
    }
    return fit;
}

// THD+N of a 1 kHz tone through one receive slot (PCM, no codec), the sender's clock `ppm`
// apart from the receiver's: the part of the output that a sine fitted over each 100 ms
// does not explain, against the sine, in dB. The resampler and the steering show in it.
double thdPlusNoiseDb(double ppm, double rate, int block)
{
    lumbrane::StreamEngine engine;
    engine.prepare(rate, block);
    engine.setArrivalClock(&simArrivalClock);
    engine.setListenEnabled(true);
    engine.addStream("thd", "thd", 0, 20);
    const double senderScale = 1.0 + ppm * 1e-6;
    const int frame = 960;
    const double toneHz = 1000.0;
    std::vector<float> pcm(2 * frame);
    std::vector<float> outL(static_cast<std::size_t>(block)), outR(static_cast<std::size_t>(block));
    float* outputs[2] = {outL.data(), outR.data()};
    std::vector<float> recorded;
    // The fill control settles in about a minute; the steady state is what is judged.
    const double seconds = 90.0;
    const double analyseFrom = 70.0;
    long long frames = 0, blocks = 0, sent = 0;
    for (;;)
    {
        const double tFrame = static_cast<double>(frames) * frame / 48000.0 / senderScale;
        const double tBlock = static_cast<double>(blocks) * block / rate;
        if (std::min(tFrame, tBlock) > seconds)
            break;
        if (tFrame <= tBlock)
        {
            for (int i = 0; i < frame; ++i, ++sent)
                pcm[2 * static_cast<std::size_t>(i)] = pcm[2 * static_cast<std::size_t>(i) + 1] =
                    0.5f * static_cast<float>(std::sin(2.0 * M_PI * toneHz * static_cast<double>(sent) / 48000.0));
            simReceiverMs = tFrame * 1000.0;
            engine.receiveAudio("thd", pcm.data(), frame);
            ++frames;
        }
        else
        {
            std::fill(outL.begin(), outL.end(), 0.0f);
            std::fill(outR.begin(), outR.end(), 0.0f);
            engine.mixStreamsInto(outputs, 2, block);
            if (tBlock >= analyseFrom)
                recorded.insert(recorded.end(), outL.begin(), outL.end());
            ++blocks;
        }
    }
    // The tone plays at the sender's pitch on the receiver's clock, steered a little: as an
    // analyser's notch follows the fundamental, each window's sine is fitted at the frequency
    // (within +-2000 ppm of the nominal) that leaves the least.
    const double nominal = 2.0 * M_PI * toneHz * senderScale / rate;
    const auto window = static_cast<std::size_t>(rate / 10.0);
    double signal = 0.0, residual = 0.0;
    for (std::size_t first = 0; first + window <= recorded.size(); first += window)
    {
        const std::vector<float> part(recorded.begin() + static_cast<long>(first),
                                      recorded.begin() + static_cast<long>(first + window));
        auto best = sineFit(part, nominal);
        for (double step : {20e-6, 2e-6})
        {
            const double centre = best.w;
            for (int k = -100; k <= 100; k += step > 10e-6 ? 1 : 10)
            {
                const double trial = centre * (1.0 + (step > 10e-6 ? k * step : k / 10.0 * step));
                const auto fit = sineFit(part, trial);
                if (fit.residual < best.residual)
                    best = fit;
            }
        }
        signal += best.signal;
        residual += best.residual;
    }
    return signal > 0.0 ? 10.0 * std::log10(std::max(residual, 1e-30) / signal) : 0.0;
}

void printThd(const Options& options)
{
    std::printf("THD+N of a 1 kHz tone at 0.5 through a receive slot (PCM), %.1f kHz / %d, 20 s analysed after 70 s\n",
                options.rate / 1000.0, options.block);
    const double reference = thdPlusNoiseDb(0.0, options.rate, options.block);
    std::printf("  %+5.0f ppm: %7.1f dB\n", 0.0, reference);
    for (double ppm : {100.0, -100.0, 500.0, -500.0})
    {
        const double thd = thdPlusNoiseDb(ppm, options.rate, options.block);
        std::printf("  %+5.0f ppm: %7.1f dB (%+.1f dB against 0 ppm: %s)\n", ppm, thd, thd - reference,
                    thd - reference <= 1.0 ? "met" : "MISSED");
    }
    std::printf("\n");
}

void printCalibration()
{
    // The click detector on the codec alone: where a click comes out against Opus's lookahead.
    std::printf("Click detection through Opus alone (256 kbit/s, the mode's preset):\n");
    for (int mode : {0, 1, 2})
    {
        const lumbrane::LatencyPreset preset = lumbrane::latencyPresetFor(mode);
        lumbrane::OpusEncoderHandle enc;
        lumbrane::OpusDecoderHandle dec;
        std::string error;
        if (!enc.init({48000, 2, 256000, preset.complexity, preset.inbandFec, preset.packetLossPercent, preset.lowDelay},
                      error) ||
            !dec.init({48000, 2}, error))
            continue;
        const int frame = preset.frameSamples;
        const long long clickAt = 48000 / 10 + 37;
        std::vector<float> in(2 * static_cast<std::size_t>(frame)), out(2 * 5760);
        std::vector<std::uint8_t> packet(1500);
        long long detected = -1;
        float peak = 0.0f;
        const long long frames = (clickAt + 4800) / frame;
        for (long long f = 0; f < frames && detected < 0; ++f)
        {
            for (int j = 0; j < frame; ++j)
            {
                const long long s = f * frame + j;
                float v = toneLevel * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * static_cast<double>(s) / 48000.0));
                if (s == clickAt)
                    v += clickLevel;
                in[2 * static_cast<std::size_t>(j)] = in[2 * static_cast<std::size_t>(j) + 1] = v;
            }
            const int len = enc.encode(in.data(), frame, packet.data(), 1500);
            const int got = len > 0 ? dec.decode(packet.data(), static_cast<std::size_t>(len), out.data(), 5760) : 0;
            for (int j = 0; j < got; ++j)
            {
                const float v = std::abs(out[2 * static_cast<std::size_t>(j)]);
                peak = std::max(peak, v);
                if (detected < 0 && v >= clickThreshold)
                    detected = f * frame + j;
            }
        }
        std::printf("  %-11s lookahead %3d samples (%.2f ms); click heard %lld samples late (peak %.2f)\n",
                    lumbrane::latencyModeName(mode), opusLookahead(preset.lowDelay), opusLookahead(preset.lowDelay) / 48.0,
                    detected < 0 ? -1 : detected - clickAt, peak);
    }
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parseArgs(argc, argv, options))
    {
        std::fprintf(stderr,
                     "usage: latency_sim [--seconds N] [--drift-minutes N] [--drift-codec] [--rate HZ] [--block N]\n"
                     "                   [--vary random|split:N] [--host-late MS] [--delay MS] [--reorder PCT] [--depth N] [--seed N] [--jobs N]\n"
                     "                   [--skip-grid] [--skip-drift] [--skip-stall] [--skip-thd]\n");
        return 2;
    }
    printCalibration();
    if (options.grid)
        printGrid(options);
    if (options.drift)
        printDrift(options);
    if (options.stall)
        printStall(options);
    if (options.thd)
        printThd(options);
    return 0;
}
