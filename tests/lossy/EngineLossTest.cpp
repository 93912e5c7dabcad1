#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/LatencyPreset.h"
#include "engine/StreamEngine.h"
#include "engine/support/HostAudio.h"
#include "net/ReceiveLink.h"
#include "net/support/LinkWiring.h"
#include "room/support/RoomServerSuite.h"
#include "support/LossyNetwork.h"

namespace lumbrane {
namespace {

using namespace std::chrono_literals;
using test::HostAudio;
using test::HostBlocks;
using test::waitUntil;

constexpr float toneAmplitude = 0.5f;
const double toneRms = toneAmplitude / std::sqrt(2.0);

// Two engines, each with its host's audio callback: Hana plays 440/660 Hz, Ana 550/770 Hz.
struct Pair
{
    explicit Pair(int block, double anaClockPpm = 0.0) : Pair(HostBlocks::fixed(block), anaClockPpm) {}
    explicit Pair(HostBlocks blocks, double anaClockPpm = 0.0)
        : hanaAudio(hana, 48000.0, blocks, {440.0, 660.0, toneAmplitude}),
          anaAudio(ana, 48000.0, blocks, {550.0, 770.0, toneAmplitude}, anaClockPpm)
    {
    }
    StreamEngine hana;
    StreamEngine ana;
    HostAudio hanaAudio;
    HostAudio anaAudio;
};

// Two engines in one room on the real signalling server, on a loopback that may lose UDP at
// random: Hana hosts, Ana joins, and what one sends is recorded at the other's mixer.
class EngineLoss : public test::RoomServerSuite
{
protected:
    ConnectSettings settingsFor(const std::string& name, LatencyMode mode) const
    {
        ConnectSettings s;
        s.serverUrl = server->url();
        s.streamName = name;
        s.hostName = "Test Host";
        s.listenEnabled = true;
        s.streamMode = static_cast<int>(mode);
        return s;
    }

    static bool connected(StreamEngine& engine) { return waitUntil([&] { return engine.isConnected(); }, 20s); }
    static bool streams(const StreamEngine& engine, int count)
    {
        return waitUntil([&] { return engine.getActiveStreamCount() == count; }, 20s);
    }

    void gather(StreamEngine& hana, StreamEngine& ana, LatencyMode mode)
    {
        auto hanaSettings = settingsFor("Hana", mode);
        hanaSettings.createRoom = true;
        hana.connect(hanaSettings);
        ASSERT_TRUE(connected(hana)) << hana.getStatusText();
        code = hana.getRoomCode().toStdString();
        join(ana, mode);
        ASSERT_TRUE(streams(hana, 1));
        ASSERT_TRUE(streams(ana, 1));
    }

    void join(StreamEngine& engine, LatencyMode mode)
    {
        auto s = settingsFor("Ana", mode);
        s.roomCode = code;
        engine.connect(s);
        ASSERT_TRUE(connected(engine)) << engine.getStatusText();
    }

    // Waits until the tone plays steadily: the stream has started and its buffer settled.
    static bool waitSound(HostAudio& audio)
    {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline)
            if (test::measureOutput(audio.record(500ms), audio.rate(), toneRms).soundingShare >= 0.99)
                return true;
        return false;
    }

    // The tone heard whole over `length`, at its level: no silent gap but one that follows a
    // late call of the receiver's host (see judgeGaps). With `sender`, its host's late calls
    // are listed beside the gaps they may explain.
    static void expectWholeTone(HostAudio& audio, std::chrono::milliseconds length, const StreamEngine& receiver,
                                const std::string& label = "", HostAudio* sender = nullptr)
    {
        const int trimsBefore = receiver.getBufferTrims();
        test::HostRecording sent;
        std::thread senderRecording;
        if (sender != nullptr)
            senderRecording = std::thread([&] { sent = sender->recordWithLateCalls(length + 1000ms); });
        const auto recorded = audio.recordWithLateCalls(length);
        if (senderRecording.joinable())
            senderRecording.join();
        const auto stats = receiver.getReceiveStats();
        SCOPED_TRACE(testing::Message() << "buffered " << stats.bufferedMs << " ms, target " << stats.targetMs
                                        << " ms, jitter " << stats.jitterMs << " ms, drops of excess "
                                        << receiver.getBufferTrims() - trimsBefore);
        std::string report;
        EXPECT_EQ(judgeGaps(recorded, audio, label, report, sender != nullptr ? &sent : nullptr), 0) << report;
        expectToneLevel(recorded.stereo, audio, length);
    }

    // A gap that begins this soon after a late call of the receiver's host is put down to the
    // machine: the held-up thread's block plus a few ms for the ring to run short within it.
    static std::chrono::microseconds lateCallExcuse(const HostAudio& audio)
    {
        return std::chrono::microseconds(std::llround(1e6 * audio.blocks().size / audio.rate())) + 5ms;
    }

    // Prints every silent gap of the recording (where, how long, whether a late call excuses
    // it) and the late calls; returns how many gaps nothing excuses, with the lines in `report`.
    // An excused gap may last longer than its call was late: the threads that feed the slot
    // can be held up longer than the host's, and the slot then refills to its target.
    static int judgeGaps(const test::HostRecording& recorded, const HostAudio& audio, const std::string& label,
                         std::string& report, const test::HostRecording* sent = nullptr)
    {
        const double excuse = std::chrono::duration<double>(lateCallExcuse(audio)).count();
        const auto gaps = test::findSilentGaps(recorded.stereo, audio.rate());
        int unexcused = 0;
        double worstLateMs = 0;
        for (const auto& late : recorded.lateCalls)
            worstLateMs = std::max(worstLateMs, late.lateMs);
        std::ostringstream out;
        out.setf(std::ios::fixed);
        out.precision(3);
        out << label << (label.empty() ? "" : ": ") << gaps.size() << " silent gap(s) in "
            << static_cast<double>(recorded.stereo.size() / 2) / audio.rate() << " s; " << recorded.lateCalls.size()
            << " late host call(s), the latest by " << worstLateMs << " ms\n";
        for (const auto& gap : gaps)
        {
            const test::LateCall* cause = nullptr;
            for (const auto& late : recorded.lateCalls)
                if (late.atSeconds <= gap.startSeconds && gap.startSeconds <= late.atSeconds + excuse)
                    cause = &late;
            out << "  gap at " << gap.startSeconds << " s, " << gap.lengthMs << " ms: ";
            if (cause != nullptr)
                out << "excused, host call at " << cause->atSeconds << " s came " << cause->lateMs << " ms late\n";
            else
            {
                out << "NOT excused, no late host call within " << 1000.0 * excuse << " ms before it\n";
                ++unexcused;
            }
            if (sent == nullptr)
                continue;
            // On the receiver's timeline; what the sender's host was late with is heard a
            // buffer's length later.
            const double offset = std::chrono::duration<double>(sent->startedAt - recorded.startedAt).count();
            for (const auto& late : sent->lateCalls)
                if (const double at = late.atSeconds + offset; at <= gap.startSeconds && gap.startSeconds - at < 0.3)
                    out << "    the sender's host came " << late.lateMs << " ms late at " << at << " s\n";
        }
        report = out.str();
        std::cout << report << std::flush;
        return unexcused;
    }

    // A recording of `length` that is nearly all tone, at its level.
    static void expectToneLevel(const std::vector<float>& recorded, const HostAudio& audio,
                                std::chrono::milliseconds length)
    {
        EXPECT_GE(recorded.size(), static_cast<std::size_t>(0.9 * audio.rate() * 2 * length.count() / 1000.0));
        const auto m = test::measureOutput(recorded, audio.rate(), toneRms);
        EXPECT_GE(m.soundingShare, 0.99);
        EXPECT_NEAR(m.rms[0], toneRms, 0.15 * toneRms);
    }

    std::string code;
};

// A lost datagram in a hundred: each lost packet is concealed in time, so the tone plays on
// without a gap.
TEST_F(EngineLoss, ToneThroughOnePercentLossHasNoGap)
{
    if (const auto why = test::LossyNetwork::unavailableReason(); !why.empty())
        GTEST_SKIP() << why;
    test::LossyNetwork net;
    Pair p(256);
    auto& [hana, ana, hanaAudio, anaAudio] = p;
    ASSERT_NO_FATAL_FAILURE(gather(hana, ana, LatencyMode::lowLatency));
    ASSERT_TRUE(waitSound(anaAudio));
    ASSERT_TRUE(net.setLoss(10));
    expectWholeTone(anaAudio, 15000ms, ana);
}

// One adaptive stream each way, heard at the receiver's mixer for half a minute, with the
// hosts cutting their audio into the case's blocks.
struct BlockCase
{
    LatencyMode mode;
    HostBlocks blocks;
    int lossPerMille;  // UDP datagrams lost at random, per thousand
    // Both engines, their encoders and the server share this machine: below this many cores
    // the case's bursts of 5 ms frames starve the link's timer, not what a user's machine meets.
    unsigned coresNeeded = 0;
};

std::string describe(const BlockCase& c)
{
    return std::string(latencyModeName(static_cast<int>(c.mode))) + ", blocks of " + c.blocks.describe() + ", " +
           std::to_string(c.lossPerMille / 10) + "% loss";
}

// For the test's listed name.
void PrintTo(const BlockCase& c, std::ostream* os)
{
    *os << describe(c);
}

std::string blockCaseName(const testing::TestParamInfo<BlockCase>& info)
{
    const auto& c = info.param;
    std::string name = c.mode == LatencyMode::ultraLow ? "UltraLow_" : "LowLatency_";
    switch (c.blocks.pattern)
    {
    case HostBlocks::Pattern::fixed:
        name += std::to_string(c.blocks.size) + "Frames";
        break;
    case HostBlocks::Pattern::split:
        name += std::to_string(c.blocks.firstPart) + "Plus" + std::to_string(c.blocks.size - c.blocks.firstPart) +
                "Frames";
        break;
    case HostBlocks::Pattern::random:
        name += "Random1To" + std::to_string(c.blocks.size) + "Frames";
        break;
    }
    return name + (c.lossPerMille == 0 ? "_NoLoss" : "_" + std::to_string(c.lossPerMille / 10) + "PercentLoss");
}

// The cores this process may run on (taskset and cpusets included).
unsigned coresToRunOn()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0)
        return std::thread::hardware_concurrency();
    return static_cast<unsigned>(CPU_COUNT(&set));
}

class AdaptiveStream : public EngineLoss, public testing::WithParamInterface<BlockCase>
{
};

// Whatever blocks the host hands (any size up to the prepared one, varying from call to call),
// the slot keeps enough buffered for the next one, and every lost frame is concealed before
// it runs short: the tone never falls silent.
TEST_P(AdaptiveStream, TonePlaysWithoutGap)
{
    const auto& c = GetParam();
    if (const unsigned cores = coresToRunOn(); cores < c.coresNeeded)
        GTEST_SKIP() << "two engines in one process need " << c.coresNeeded << " cores for " << describe(c)
                     << "; this process may run on " << cores;
    std::optional<test::LossyNetwork> net;
    if (c.lossPerMille > 0)
    {
        if (const auto why = test::LossyNetwork::unavailableReason(); !why.empty())
            GTEST_SKIP() << why;
        net.emplace();
    }
    Pair p(c.blocks);
    auto& [hana, ana, hanaAudio, anaAudio] = p;
    ASSERT_NO_FATAL_FAILURE(gather(hana, ana, c.mode));
    ASSERT_TRUE(waitSound(anaAudio)) << "the stream never played steadily";
    if (net)
        ASSERT_TRUE(net->setLoss(c.lossPerMille));
    const auto concealedBefore = ana.getConcealedFrames();
    expectWholeTone(anaAudio, 30000ms, ana, describe(c), &hanaAudio);
    if (net)
        EXPECT_GT(ana.getConcealedFrames(), concealedBefore) << "the loss reached the stream";
}

INSTANTIATE_TEST_SUITE_P(
    HostBlockSizes, AdaptiveStream,
    testing::Values(BlockCase{LatencyMode::lowLatency, HostBlocks::fixed(256), 50},
                    BlockCase{LatencyMode::ultraLow, HostBlocks::fixed(256), 50},
                    BlockCase{LatencyMode::lowLatency, HostBlocks::fixed(512), 0},
                    BlockCase{LatencyMode::lowLatency, HostBlocks::fixed(512), 50},
                    BlockCase{LatencyMode::ultraLow, HostBlocks::fixed(512), 0},
                    BlockCase{LatencyMode::ultraLow, HostBlocks::fixed(512), 50},
                    BlockCase{LatencyMode::lowLatency, HostBlocks::fixed(1024), 0},
                    BlockCase{LatencyMode::lowLatency, HostBlocks::fixed(1024), 50},
                    BlockCase{LatencyMode::ultraLow, HostBlocks::fixed(1024), 0, 4},
                    BlockCase{LatencyMode::ultraLow, HostBlocks::fixed(1024), 50, 4},
                    BlockCase{LatencyMode::ultraLow, HostBlocks::split(448, 64), 50, 4},
                    BlockCase{LatencyMode::lowLatency, HostBlocks::random(1024), 50}),
    blockCaseName);

// Each packet's hold: 0-20 ms, spread evenly, from a generator any delivering thread may step.
double heldBackMs()
{
    static std::atomic<std::uint32_t> state{12345};
    std::uint32_t next = state.load();
    while (!state.compare_exchange_weak(next, next * 1664525u + 1013904223u))
    {
    }
    return 20.0 * static_cast<double>(next >> 8) / static_cast<double>(1u << 24);
}

// Holds every packet 0-20 ms back while it lives (when on); made before the engines go, so no
// link holds a packet any more when it ends.
struct PacketHold
{
    explicit PacketHold(bool on)
    {
        if (on)
            ReceiveLink::setPacketHoldForTests(&heldBackMs);
    }
    ~PacketHold() { ReceiveLink::setPacketHoldForTests(nullptr); }
};

// Every packet reaches the incoming links 0-20 ms late, so they also come out of order: a
// "compatible" slot holds 80 ms, so each is waited for and played, and nothing is concealed.
TEST_F(EngineLoss, CompatibleStreamHeldBackUpToTwentyMsIsPlayedWhole)
{
    Pair p(256);
    auto& [hana, ana, hanaAudio, anaAudio] = p;
    PacketHold hold(true);
    ASSERT_NO_FATAL_FAILURE(gather(hana, ana, LatencyMode::compatible));
    ASSERT_TRUE(waitSound(anaAudio));
    const auto concealedBefore = ana.getConcealedFrames();
    expectWholeTone(anaAudio, 15000ms, ana);
    EXPECT_EQ(ana.getConcealedFrames(), concealedBefore) << "a packet held back within the buffer was concealed";
}

// A stream's first seconds, recorded from before it starts: from the first frame heard on,
// the tone plays without a gap while the slot finds its footing (the host's blocks and the
// network's jitter are not yet known).
struct StartCase
{
    LatencyMode mode;
    int block;
    bool heldBack;  // every packet 0-20 ms late, as in the test above
};

std::string describe(const StartCase& c)
{
    return std::string(latencyModeName(static_cast<int>(c.mode))) + ", blocks of " + std::to_string(c.block) +
           (c.heldBack ? ", packets held 0-20 ms" : "");
}

void PrintTo(const StartCase& c, std::ostream* os)
{
    *os << describe(c);
}

class StreamStart : public EngineLoss, public testing::WithParamInterface<StartCase>
{
};

TEST_P(StreamStart, IsHeardWholeFromItsFirstFrame)
{
    const auto& c = GetParam();
    Pair p(c.block);
    auto& [hana, ana, hanaAudio, anaAudio] = p;
    PacketHold hold(c.heldBack);
    test::HostRecording recorded;
    std::thread recording([&] { recorded = anaAudio.recordWithLateCalls(6000ms); });
    gather(hana, ana, c.mode);
    recording.join();
    ASSERT_FALSE(HasFatalFailure());

    const auto first = std::find_if(recorded.stereo.begin(), recorded.stereo.end(), [](float v) { return v != 0.0f; });
    const auto frames = (first - recorded.stereo.begin()) / 2;
    const double onset = static_cast<double>(frames) / anaAudio.rate();
    ASSERT_LT(onset, 4.0) << "the stream started too late to hear its first seconds";
    test::HostRecording heard;
    heard.stereo.assign(recorded.stereo.begin() + 2 * frames, recorded.stereo.end());
    heard.startedAt = recorded.startedAt;
    for (auto late : recorded.lateCalls)
        if (late.atSeconds + 1.0 >= onset)
        {
            late.atSeconds -= onset;
            heard.lateCalls.push_back(late);
        }
    std::string report;
    const std::string label = describe(c) + ", from the first frame at " + std::to_string(onset) + " s";
    EXPECT_EQ(judgeGaps(heard, anaAudio, label, report), 0) << report;
}

INSTANTIATE_TEST_SUITE_P(FirstSeconds, StreamStart,
                         testing::Values(StartCase{LatencyMode::compatible, 1024, false},
                                         StartCase{LatencyMode::lowLatency, 256, true},
                                         StartCase{LatencyMode::ultraLow, 512, false}),
                         [](const testing::TestParamInfo<StartCase>& info) {
                             const auto& c = info.param;
                             const std::string mode = c.mode == LatencyMode::compatible  ? "Compatible_"
                                                      : c.mode == LatencyMode::lowLatency ? "LowLatency_"
                                                                                          : "UltraLow_";
                             return mode + std::to_string(c.block) + "Frames" + (c.heldBack ? "_HeldBack" : "");
                         });

// The receiver's sound card runs 500 ppm fast against the sender's: its slot steers the
// stream's speed to match, so it neither runs dry nor loses what it buffers (unsteered, 10 ms
// of a "low-latency" stream's 25 would be gone in 20 s).
TEST_F(EngineLoss, ReceiverClockFiveHundredPpmFastHasNoGap)
{
    Pair p(256, 500.0);
    auto& [hana, ana, hanaAudio, anaAudio] = p;
    ASSERT_NO_FATAL_FAILURE(gather(hana, ana, LatencyMode::lowLatency));
    ASSERT_TRUE(waitSound(anaAudio));
    expectWholeTone(anaAudio, 20000ms, ana);
    // What it buffers stays near its target.
    const auto stats = ana.getReceiveStats();
    EXPECT_LT(stats.bufferedMs, stats.targetMs + 10.0f);
}

// The receiver's audio thread stalls for two seconds (the stream keeps coming): when it calls
// again the slot drops what piled up and the tone plays on without a gap, with no more
// latency than before.
TEST_F(EngineLoss, ToneAfterATwoSecondStallHasNoGap)
{
    Pair p(256);
    auto& [hana, ana, hanaAudio, anaAudio] = p;
    ASSERT_NO_FATAL_FAILURE(gather(hana, ana, LatencyMode::lowLatency));
    ASSERT_TRUE(waitSound(anaAudio));
    const int trimsBefore = ana.getBufferTrims();
    anaAudio.stall(2000ms);
    expectWholeTone(anaAudio, 4000ms, ana);
    EXPECT_GT(ana.getBufferTrims(), trimsBefore);
    const auto stats = ana.getReceiveStats();
    EXPECT_LT(stats.bufferedMs, 2 * stats.targetMs + 10.0f);
}

// The receiver stalls; meanwhile the sender leaves and joins again, so its new stream takes
// the slot the old one left full. Once the receiver calls again, the new stream is heard.
TEST_F(EngineLoss, StreamInASlotFreedDuringAStallIsHeard)
{
    Pair p(256);
    auto& [hana, ana, hanaAudio, anaAudio] = p;
    ASSERT_NO_FATAL_FAILURE(gather(hana, ana, LatencyMode::compatible));
    ASSERT_TRUE(waitSound(hanaAudio));
    std::thread stall([&] { hanaAudio.stall(4000ms); });
    // Long enough for the slot's ring to fill, then Ana's stream ends and a new one starts.
    std::this_thread::sleep_for(2500ms);
    ana.disconnect();
    ASSERT_TRUE(streams(hana, 0));
    ASSERT_NO_FATAL_FAILURE(join(ana, LatencyMode::compatible));
    EXPECT_TRUE(streams(hana, 1));
    stall.join();
    ASSERT_TRUE(waitSound(hanaAudio)) << "the new stream in the freed slot is not heard";
    expectWholeTone(hanaAudio, 2000ms, hana);
}

}  // namespace
}  // namespace lumbrane
