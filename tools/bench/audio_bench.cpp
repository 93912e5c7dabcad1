// Usage: audio_bench [--seconds N]
// Per latency mode (48 kHz stereo Opus at 256 kbit/s): encode and decode CPU time per frame
// and their real-time factor; on a live loopback call between our two links, per packet, the
// CPU time, heap allocations, locks and wake-ups of MediaLink::sendFrame, of the network
// thread (sending and receiving, then sending alone, the difference being the receiving) and
// of the receive callback; and ReceiveLink::onRtpPacket (RTP header, jitter buffer, decode)
// fed by hand. Each measurement runs for about N seconds (default 1). Needs a loopback-only
// network:
//   unshare -n bash -c 'ip link set lo up && ./build/tools/bench/audio_bench'

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <rtc/rtc.hpp>

#include "CallCounter.h"
#include "engine/LatencyPreset.h"
#include "net/MediaLink.h"
#include "net/OpusDecoderHandle.h"
#include "net/OpusEncoderHandle.h"
#include "net/ReceiveLink.h"
#include "net/support/LinkWiring.h"
#include "net/support/Tone.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using lumbrane::LatencyPreset;
using Packet = std::vector<std::uint8_t>;

constexpr int kRate = 48000;
constexpr int kBitrate = 256000;
constexpr int kModes = 3;
// Caps on the loops, whatever the clock says.
constexpr long kMaxFrames = 2'000'000;
constexpr long kMaxSends = 200'000;
constexpr long kMaxFed = 60'000;
constexpr int kBatch = 200;

double threadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

lumbrane::OpusEncoderHandle::Settings encoderSettings(const LatencyPreset& preset)
{
    return {kRate, 2, kBitrate, preset.complexity, preset.inbandFec, preset.packetLossPercent, preset.lowDelay};
}

// One second of a stereo tone, frame by frame, in the mode's settings.
std::vector<Packet> encodeSecond(const LatencyPreset& preset)
{
    lumbrane::OpusEncoderHandle encoder;
    std::string error;
    if (!encoder.init(encoderSettings(preset), error))
    {
        std::fprintf(stderr, "encoder: %s\n", error.c_str());
        return {};
    }
    std::vector<Packet> packets;
    const int frames = kRate / preset.frameSamples;
    for (int i = 0; i < frames; ++i)
    {
        const auto pcm = lumbrane::test::stereoTone(preset.frameSamples, 440.0, 1000.0, 0.5f, i * preset.frameSamples);
        Packet packet(1500);
        const int length = encoder.encode(pcm.data(), preset.frameSamples, packet.data(), int(packet.size()));
        packet.resize(size_t(std::max(length, 0)));
        packets.push_back(std::move(packet));
    }
    return packets;
}

struct CodecFigures
{
    double encodeUs = 0;
    double decodeUs = 0;
    double encodeRtf = 0;
    double decodeRtf = 0;
};

CodecFigures measureCodec(const LatencyPreset& preset, const std::vector<Packet>& packets, double seconds)
{
    CodecFigures figures;
    const double frameSeconds = double(preset.frameSamples) / kRate;
    const auto pcm = lumbrane::test::stereoTone(kRate, 440.0, 1000.0, 0.5f);
    const int framesInPcm = kRate / preset.frameSamples;

    lumbrane::OpusEncoderHandle encoder;
    lumbrane::OpusDecoderHandle decoder;
    std::string error;
    if (!encoder.init(encoderSettings(preset), error) || !decoder.init({kRate, 2}, error) || packets.empty())
        return figures;

    Packet out(1500);
    long frames = 0;
    const auto wallStart = Clock::now();
    const double cpuStart = threadCpuSeconds();
    while (frames < kMaxFrames && secondsSince(wallStart) < seconds)
    {
        const float* frame = pcm.data() + 2 * size_t(frames % framesInPcm) * size_t(preset.frameSamples);
        encoder.encode(frame, preset.frameSamples, out.data(), int(out.size()));
        ++frames;
    }
    const double encodeCpu = threadCpuSeconds() - cpuStart;
    figures.encodeUs = encodeCpu / double(frames) * 1e6;
    figures.encodeRtf = double(frames) * frameSeconds / encodeCpu;

    std::vector<float> decoded(2 * lumbrane::ReceiveLink::maxFrameSamples);
    frames = 0;
    const auto decodeWallStart = Clock::now();
    const double decodeCpuStart = threadCpuSeconds();
    while (frames < kMaxFrames && secondsSince(decodeWallStart) < seconds)
    {
        const Packet& packet = packets[size_t(frames) % packets.size()];
        decoder.decode(packet.data(), packet.size(), decoded.data(), lumbrane::ReceiveLink::maxFrameSamples);
        ++frames;
    }
    const double decodeCpu = threadCpuSeconds() - decodeCpuStart;
    figures.decodeUs = decodeCpu / double(frames) * 1e6;
    figures.decodeRtf = double(frames) * frameSeconds / decodeCpu;
    return figures;
}

// Per packet, on one thread or a group of threads.
struct PathFigures
{
    double cpuUs = 0;
    double allocations = 0;
    double locks = 0;
    double wakeups = 0;
};

PathFigures perPacket(const lumbrane::bench::ThreadCounts& d, long packets)
{
    PathFigures f;
    if (packets <= 0)
        return f;
    f.cpuUs = d.cpuSeconds / double(packets) * 1e6;
    f.allocations = double(d.allocations) / double(packets);
    f.locks = double(d.locks) / double(packets);
    f.wakeups = double(d.wakeups) / double(packets);
    return f;
}

struct LinkFigures
{
    bool connected = false;
    long sends = 0;
    double sendMedianUs = 0;
    PathFigures send;
    PathFigures networkBoth;
    PathFigures networkSend;
    PathFigures callback;
    long heard = 0;
    long sendsAlone = 0;
    long fed = 0;
    long feedDecoded = 0;
    PathFigures feed;
};

// Our call to our own receiver; the receiver's decoded frames are only counted.
struct Call
{
    lumbrane::test::EventCounter events;
    std::atomic<long> heard{0};
    std::unique_ptr<lumbrane::MediaLink> media = std::make_unique<lumbrane::MediaLink>();
    std::unique_ptr<lumbrane::ReceiveLink> receive = std::make_unique<lumbrane::ReceiveLink>();

    Call()
    {
        media->onOpen = [this] { events.add("media open"); };
        receive->onOpen = [this] { events.add("receive open"); };
        receive->onAudio = [this](const float*, int) { heard.fetch_add(1, std::memory_order_relaxed); };
    }

    bool connect(int mode)
    {
        const nlohmann::json metadata = {
            {"name", "bench"}, {"mode", lumbrane::latencyModeName(mode)}, {"frameMs", lumbrane::latencyFrameMs(mode)}};
        return lumbrane::test::wireCall(*media, *receive, metadata) && events.waitFor("media open") &&
               events.waitFor("receive open");
    }

    // Until the receiver has heard nothing new for a while, so that no packet of ours is still
    // on its way to the link when the hand-fed ones go in.
    void waitForQuiet()
    {
        const auto deadline = Clock::now() + 3s;
        long last = -1;
        while (Clock::now() < deadline)
        {
            const long now = heard.load();
            if (now == last)
                return;
            last = now;
            std::this_thread::sleep_for(200ms);
        }
    }
};

struct SendRun
{
    long sent = 0;
    double medianUs = 0;
    PathFigures own;
    lumbrane::bench::ThreadCounts network;
    lumbrane::bench::ThreadCounts callbacks;
};

// Frames one at a time with short pauses, faster than real time but slow enough for the decoder
// on the callback thread to keep up; then a pause, so that the network and callback threads
// finish what the last frames caused before they are counted.
SendRun sendFrames(Call& call, const LatencyPreset& preset, const std::vector<Packet>& packets, double seconds,
                   long firstFrame)
{
    using lumbrane::bench::allThreadCounts;
    using lumbrane::bench::countsNamed;
    constexpr int kBurst = 1;
    SendRun run;
    std::vector<double> callUs;
    callUs.reserve(kMaxSends);
    const auto threadsBefore = allThreadCounts();
    const auto ownBefore = lumbrane::bench::ownCounts();
    double ownCpu = 0;
    const auto start = Clock::now();
    long sent = 0;
    while (sent < kMaxSends && secondsSince(start) < seconds)
    {
        for (int i = 0; i < kBurst; ++i, ++sent)
        {
            const Packet& packet = packets[size_t(sent) % packets.size()];
            const auto timestamp = std::uint32_t((firstFrame + sent) * preset.frameSamples);
            const double cpuBefore = threadCpuSeconds();
            const auto before = Clock::now();
            call.media->sendFrame(packet.data(), packet.size(), timestamp);
            const auto after = Clock::now();
            ownCpu += threadCpuSeconds() - cpuBefore;
            callUs.push_back(std::chrono::duration<double, std::micro>(after - before).count());
        }
        std::this_thread::sleep_for(200us);
    }
    auto own = lumbrane::bench::ownCounts() - ownBefore;
    own.cpuSeconds = ownCpu;
    std::this_thread::sleep_for(300ms);
    const auto threadsAfter = allThreadCounts();
    run.sent = sent;
    run.own = perPacket(own, sent);
    run.network = countsNamed(threadsAfter, "rtc-net") - countsNamed(threadsBefore, "rtc-net");
    run.callbacks = countsNamed(threadsAfter, "rtc-cb") - countsNamed(threadsBefore, "rtc-cb");
    std::nth_element(callUs.begin(), callUs.begin() + long(callUs.size() / 2), callUs.end());
    run.medianUs = callUs.empty() ? 0 : callUs[callUs.size() / 2];
    return run;
}

void measureFeed(Call& call, const LatencyPreset& preset, const std::vector<Packet>& packets, double seconds,
                 LinkFigures& figures)
{
    // Another source than the live stream, so the link starts it afresh like a new sender.
    constexpr std::uint32_t kSource = 0x0BE4C400;
    const auto payloadType = std::uint8_t(111);
    std::vector<rtc::binary> batch;
    batch.reserve(kBatch);
    lumbrane::bench::ThreadCounts busy;
    long fed = 0;
    const long heardBefore = call.heard.load();
    const auto start = Clock::now();
    while (fed < kMaxFed && secondsSince(start) < seconds)
    {
        batch.clear();
        for (int i = 0; i < kBatch; ++i)
        {
            const long n = fed + i;
            batch.push_back(lumbrane::test::asBinary(lumbrane::test::rtpPacket(
                payloadType, std::uint16_t(n), std::uint32_t(n * preset.frameSamples), kSource,
                packets[size_t(n) % packets.size()])));
        }
        const auto countsBefore = lumbrane::bench::ownCounts();
        const double cpuBefore = threadCpuSeconds();
        for (const auto& packet : batch)
            call.receive->onRtpPacket(packet);
        const double cpu = threadCpuSeconds() - cpuBefore;
        const auto d = lumbrane::bench::ownCounts() - countsBefore;
        busy.allocations += d.allocations;
        busy.locks += d.locks;
        busy.wakeups += d.wakeups;
        busy.cpuSeconds += cpu;
        fed += kBatch;
    }
    figures.fed = fed;
    figures.feedDecoded = call.heard.load() - heardBefore;
    figures.feed = perPacket(busy, fed);
}

LinkFigures measureLinks(int mode, const std::vector<Packet>& packets, double seconds)
{
    LinkFigures figures;
    const LatencyPreset preset = lumbrane::latencyPresetFor(mode);
    Call call;
    if (packets.empty() || !call.connect(mode))
        return figures;
    figures.connected = true;
    // A short run first, so that buffers and pools have reached their steady size.
    sendFrames(call, preset, packets, std::min(seconds, 0.2), 0);
    call.waitForQuiet();
    const long heardBefore = call.heard.load();
    const SendRun both = sendFrames(call, preset, packets, seconds, 100000);
    figures.heard = call.heard.load() - heardBefore;
    figures.sends = both.sent;
    figures.sendMedianUs = both.medianUs;
    figures.send = both.own;
    figures.networkBoth = perPacket(both.network, both.sent);
    figures.callback = perPacket(both.callbacks, both.sent);
    call.waitForQuiet();
    measureFeed(call, preset, packets, seconds, figures);

    // Without a receiver the network thread does only the sending.
    call.receive.reset();
    std::this_thread::sleep_for(200ms);
    const SendRun alone = sendFrames(call, preset, packets, seconds, 200000);
    figures.sendsAlone = alone.sent;
    figures.networkSend = perPacket(alone.network, alone.sent);
    return figures;
}

bool parse(int argc, char** argv, double& seconds)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg != "--seconds" || i + 1 >= argc)
            return false;
        char* end = nullptr;
        seconds = std::strtod(argv[++i], &end);
        if (*end != '\0' || !(seconds >= 0.05 && seconds <= 10))
            return false;
    }
    return true;
}

void printPath(const char* mode, const char* where, const PathFigures& f)
{
    std::printf("%-12s %-16s %9.2f %9.2f %9.2f %9.2f\n", mode, where, f.cpuUs, f.allocations, f.locks, f.wakeups);
}

}  // namespace

int main(int argc, char** argv)
{
    double seconds = 1.0;
    if (!parse(argc, argv, seconds))
    {
        std::fprintf(stderr, "Usage: audio_bench [--seconds N]   (0.05 <= N <= 10, default 1)\n");
        return 2;
    }
    rtc::InitLogger(rtc::LogLevel::Warning, [](rtc::LogLevel, std::string message) {
        std::fprintf(stderr, "rtc: %s\n", message.c_str());
    });

    std::printf("Opus 48 kHz stereo %d kbit/s, %.2f s a measurement\n\n", kBitrate / 1000, seconds);
    std::vector<std::vector<Packet>> encoded;
    std::vector<CodecFigures> codec;
    for (int mode = 0; mode < kModes; ++mode)
    {
        const LatencyPreset preset = lumbrane::latencyPresetFor(mode);
        encoded.push_back(encodeSecond(preset));
        codec.push_back(measureCodec(preset, encoded.back(), seconds));
    }
    std::printf("%-12s %5s %11s %11s %11s %11s\n", "mode", "frame", "encode_us", "encode_rtf", "decode_us",
                "decode_rtf");
    for (int mode = 0; mode < kModes; ++mode)
        std::printf("%-12s %3dms %11.1f %11.1f %11.1f %11.1f\n", lumbrane::latencyModeName(mode),
                    lumbrane::latencyFrameMs(mode), codec[size_t(mode)].encodeUs, codec[size_t(mode)].encodeRtf,
                    codec[size_t(mode)].decodeUs, codec[size_t(mode)].decodeRtf);
    std::fflush(stdout);

    std::vector<LinkFigures> links;
    for (int mode = 0; mode < kModes; ++mode)
        links.push_back(measureLinks(mode, encoded[size_t(mode)], seconds));

    std::printf("\nA loopback call between our links, per packet (CPU time; heap allocations, locks and\n"
                "wake-ups counted by interposition). network = the library's network thread, sending\n"
                "and receiving (both ends are in this process), then sending alone with the receiver\n"
                "gone; receiving = the difference. callback = the receiving link's callback thread,\n"
                "decode included. link_rtf = frame length / CPU of the whole path.\n");
    std::printf("%-12s %-16s %9s %9s %9s %9s\n", "mode", "where", "cpu_us", "allocs", "locks", "wakeups");
    for (int mode = 0; mode < kModes; ++mode)
    {
        const LinkFigures& f = links[size_t(mode)];
        const char* name = lumbrane::latencyModeName(mode);
        if (!f.connected)
        {
            std::printf("%-12s  (call did not open in time)\n", name);
            continue;
        }
        PathFigures receiving;
        receiving.cpuUs = f.networkBoth.cpuUs - f.networkSend.cpuUs;
        receiving.allocations = f.networkBoth.allocations - f.networkSend.allocations;
        receiving.locks = f.networkBoth.locks - f.networkSend.locks;
        receiving.wakeups = f.networkBoth.wakeups - f.networkSend.wakeups;
        printPath(name, "sendFrame", f.send);
        printPath(name, "network both", f.networkBoth);
        printPath(name, "network send", f.networkSend);
        printPath(name, "network receive", receiving);
        printPath(name, "callback", f.callback);
        const double frameUs = 1000.0 * lumbrane::latencyFrameMs(mode);
        const double pathUs = f.send.cpuUs + f.networkBoth.cpuUs + f.callback.cpuUs;
        std::printf("%-12s %ld packets sent (%ld decoded), sendFrame median %.2f us, link_rtf %.1f\n", name, f.sends,
                    f.heard, f.sendMedianUs, pathUs > 0 ? frameUs / pathUs : 0.0);
    }

    std::printf("\nReceiveLink::onRtpPacket fed by hand (RTP header, jitter buffer, decode)\n");
    std::printf("%-12s %8s %8s %9s %9s %9s\n", "mode", "packets", "frames", "cpu_us", "allocs", "locks");
    for (int mode = 0; mode < kModes; ++mode)
    {
        const LinkFigures& f = links[size_t(mode)];
        if (f.connected)
            std::printf("%-12s %8ld %8ld %9.2f %9.2f %9.2f\n", lumbrane::latencyModeName(mode), f.fed, f.feedDecoded,
                        f.feed.cpuUs, f.feed.allocations, f.feed.locks);
    }
    return 0;
}
