// Usage: audio_bench [--seconds N]
// Per latency mode (48 kHz stereo Opus at 256 kbit/s): encode and decode CPU time per frame
// and their real-time factor; on a live loopback call between our two links (the receiver in
// a second process), per packet, the CPU time, heap allocations, locks and wake-ups of
// MediaLink::sendFrame, of each side's network thread and of the receive callback; and
// ReceiveLink::onRtpPacket (RTP header, jitter buffer, decode) fed by hand. Each measurement runs for about N seconds (default 1). Needs a loopback-only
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

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <rtc/rtc.hpp>
#include <srtp2/srtp.h>

#include "CallCounter.h"
#include "common/eventloop.hpp"
#include "engine/LatencyPreset.h"
#include "net/MediaLink.h"
#include "net/OpusDecoderHandle.h"
#include "net/OpusEncoderHandle.h"
#include "net/ReceiveLink.h"
#include "net/support/LinkWiring.h"
#include "net/support/Tone.h"
#include "srtp/srtpcrypto.hpp"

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
    PathFigures networkSend;
    PathFigures networkReceive;
    PathFigures callback;
    long heard = 0;
    long fed = 0;
    long feedDecoded = 0;
    PathFigures feed;
};

nlohmann::json countsJson(const lumbrane::bench::ThreadCounts& c)
{
    return {{"allocations", c.allocations}, {"locks", c.locks}, {"wakeups", c.wakeups}, {"cpu", c.cpuSeconds}};
}

lumbrane::bench::ThreadCounts countsFrom(const nlohmann::json& j)
{
    lumbrane::bench::ThreadCounts c;
    c.allocations = j.value("allocations", std::uint64_t{0});
    c.locks = j.value("locks", std::uint64_t{0});
    c.wakeups = j.value("wakeups", std::uint64_t{0});
    c.cpuSeconds = j.value("cpu", 0.0);
    return c;
}

PathFigures fromJson(const nlohmann::json& j)
{
    PathFigures f;
    f.cpuUs = j.value("cpuUs", 0.0);
    f.allocations = j.value("allocations", 0.0);
    f.locks = j.value("locks", 0.0);
    f.wakeups = j.value("wakeups", 0.0);
    return f;
}

// Sites seen fewer times than this are start-up, not the packet path (CALL_COUNTER_SITES_MIN).
std::uint64_t sitesAtLeast()
{
    const char* text = std::getenv("CALL_COUNTER_SITES_MIN");
    return text ? std::strtoull(text, nullptr, 10) : 1000;
}

// Plants known allocations and locks on this thread and on the network thread and reads them
// back through the counters, so a counter that misses them shows in the output.
nlohmann::json checkCounter()
{
    constexpr int kPlanted = 100;
    using lumbrane::bench::allThreadCounts;
    using lumbrane::bench::countsNamed;
    auto plant = [] {
        pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
        for (int i = 0; i < kPlanted; ++i)
        {
            void* p = std::malloc(64);
            asm volatile("" : : "g"(p) : "memory");
            std::free(p);
            pthread_mutex_lock(&mutex);
            pthread_mutex_unlock(&mutex);
        }
    };
    const auto ownBefore = lumbrane::bench::ownCounts();
    plant();
    const auto own = lumbrane::bench::ownCounts() - ownBefore;
    auto& loop = rtc::impl::EventLoop::instance();
    // Once idle first, so that the loop's start-up is not counted.
    loop.invokeSync([] {});
    const auto networkBefore = countsNamed(allThreadCounts(), "rtc-net");
    loop.invokeSync(plant);
    const auto network = countsNamed(allThreadCounts(), "rtc-net") - networkBefore;
    return {{"planted", kPlanted},
            {"ownAllocations", own.allocations},
            {"ownLocks", own.locks},
            {"networkAllocations", network.allocations},
            {"networkLocks", network.locks}};
}

void printCounterCheck(const char* side, const nlohmann::json& check)
{
    const auto planted = check.value("planted", std::uint64_t{0});
    const auto ownAllocations = check.value("ownAllocations", std::uint64_t{0});
    const auto ownLocks = check.value("ownLocks", std::uint64_t{0});
    const auto networkAllocations = check.value("networkAllocations", std::uint64_t{0});
    const auto networkLocks = check.value("networkLocks", std::uint64_t{0});
    // The network thread's own dispatch may add a few of its own, never fewer than planted.
    const bool ok = planted > 0 && ownAllocations == planted && ownLocks == planted &&
                    networkAllocations >= planted && networkAllocations <= planted + 8 &&
                    networkLocks >= planted && networkLocks <= planted + 16;
    std::printf("counter check, %s: planted %llu allocations and locks; counted %llu and %llu on the calling thread, "
                "%llu and %llu on the network thread%s\n",
                side, static_cast<unsigned long long>(planted), static_cast<unsigned long long>(ownAllocations),
                static_cast<unsigned long long>(ownLocks), static_cast<unsigned long long>(networkAllocations),
                static_cast<unsigned long long>(networkLocks), ok ? "" : "  << COUNTS ARE WRONG");
}

// The receiving end lives in a process of its own, so that each network thread counts one
// direction only. It takes one JSON command a line and answers each with one line.
class ReceiverProcess
{
public:
    // Forks before anything of the library has started (its threads would not survive a fork).
    bool start()
    {
        int toChild[2];
        int fromChild[2];
        if (pipe(toChild) != 0 || pipe(fromChild) != 0)
            return false;
        pid_ = fork();
        if (pid_ < 0)
            return false;
        if (pid_ == 0)
        {
            close(toChild[1]);
            close(fromChild[0]);
            serve(fdopen(toChild[0], "r"), fdopen(fromChild[1], "w"));
            lumbrane::bench::printSites(sitesAtLeast());
            _exit(0);
        }
        close(toChild[0]);
        close(fromChild[1]);
        out_ = fdopen(toChild[1], "w");
        in_ = fdopen(fromChild[0], "r");
        return out_ && in_;
    }

    ~ReceiverProcess()
    {
        if (pid_ <= 0)
            return;
        if (out_)
        {
            request({{"cmd", "quit"}});
            std::fclose(out_);
        }
        if (in_)
            std::fclose(in_);
        int status = 0;
        waitpid(pid_, &status, 0);
    }

    nlohmann::json request(const nlohmann::json& command)
    {
        writeLine(out_, command);
        return readLine(in_);
    }

private:
    static void writeLine(std::FILE* f, const nlohmann::json& j)
    {
        const std::string text = j.dump() + "\n";
        std::fwrite(text.data(), 1, text.size(), f);
        std::fflush(f);
    }

    static nlohmann::json readLine(std::FILE* f)
    {
        std::string line;
        for (int c = std::fgetc(f); c != EOF && c != '\n'; c = std::fgetc(f))
            line.push_back(char(c));
        return nlohmann::json::parse(line, nullptr, false);
    }

    struct Receiver
    {
        lumbrane::test::EventCounter events;
        std::atomic<long> heard{0};
        std::unique_ptr<lumbrane::ReceiveLink> link = std::make_unique<lumbrane::ReceiveLink>();
        Receiver()
        {
            link->onOpen = [this] { events.add("receive open"); };
            link->onAudio = [this](const float*, int) { heard.fetch_add(1, std::memory_order_relaxed); };
        }
    };

    static void serve(std::FILE* in, std::FILE* out)
    {
        std::unique_ptr<Receiver> receiver;
        for (;;)
        {
            const nlohmann::json command = readLine(in);
            if (!command.is_object())
                return;
            const std::string cmd = command.value("cmd", "");
            nlohmann::json reply = nlohmann::json::object();
            if (cmd == "quit")
            {
                receiver.reset();
                writeLine(out, reply);
                return;
            }
            if (cmd == "answer")
                reply = answer(receiver, command);
            else if (cmd == "check")
                reply = checkCounter();
            else if (cmd == "counts")
            {
                const auto all = lumbrane::bench::allThreadCounts();
                const auto network = lumbrane::bench::countsNamed(all, "rtc-net");
                // Every other thread of the library runs callbacks, whatever its pool calls it.
                const auto callback = lumbrane::bench::countsNamed(all, "rtc-") - network;
                reply = {{"network", countsJson(network)},
                         {"callback", countsJson(callback)},
                         {"heard", receiver ? receiver->heard.load() : 0}};
            }
            else if (cmd == "feed" && receiver)
                reply = feed(*receiver, command);
            else if (cmd == "close")
                receiver.reset();
            writeLine(out, reply);
        }
    }

    static nlohmann::json answer(std::unique_ptr<Receiver>& receiver, const nlohmann::json& command)
    {
        receiver = std::make_unique<Receiver>();
        const std::string connectionId = command.value("connectionId", "");
        if (!receiver->link->answer(nullptr, {lumbrane::test::loopbackRtcConfig(), "caller", connectionId,
                                              command.value("sdp", ""), command.value("metadata", nlohmann::json())}))
            return {{"ok", false}};
        std::vector<rtc::Candidate> candidates;
        for (const auto& c : command.value("candidates", nlohmann::json::array()))
            candidates.emplace_back(c.value("candidate", ""), c.value("mid", ""));
        for (const auto& message : lumbrane::test::candidateMessages("caller", connectionId, candidates))
            if (receiver->link->matches(message))
                receiver->link->handleSignal(message);
        const auto local = lumbrane::test::gatheredLocalDescription(*receiver->link->pc);
        if (!local)
            return {{"ok", false}};
        nlohmann::json reply = {{"ok", true}, {"sdp", local->sdp}, {"candidates", nlohmann::json::array()}};
        for (const auto& c : local->candidates)
            reply["candidates"].push_back({{"candidate", c.candidate()}, {"mid", c.mid()}});
        return reply;
    }

    static nlohmann::json feed(Receiver& receiver, const nlohmann::json& command);

    pid_t pid_ = -1;
    std::FILE* out_ = nullptr;
    std::FILE* in_ = nullptr;
};

// What reading the thread's CPU clock and the steady clock around a call costs by itself: the
// thread CPU clock is a system call, a fair part of a call as short as sendFrame.
double timingOverheadSeconds()
{
    static const double overhead = [] {
        constexpr int kRounds = 2000;
        std::vector<double> costs;
        costs.reserve(kRounds);
        for (int i = 0; i < kRounds; ++i)
        {
            const double cpuBefore = threadCpuSeconds();
            const auto before = Clock::now();
            const auto after = Clock::now();
            costs.push_back(threadCpuSeconds() - cpuBefore);
            asm volatile("" : : "g"(&before), "g"(&after) : "memory");
        }
        std::nth_element(costs.begin(), costs.begin() + kRounds / 2, costs.end());
        return costs[kRounds / 2];
    }();
    return overhead;
}

struct SendRun
{
    long sent = 0;
    double medianUs = 0;
    PathFigures own;
    lumbrane::bench::ThreadCounts network;
};

// Frames one at a time with short pauses, faster than real time but slow enough for the decoder
// on the callback thread to keep up; then a pause, so that the network and callback threads
// finish what the last frames caused before they are counted.
SendRun sendFrames(lumbrane::MediaLink& media, const LatencyPreset& preset, const std::vector<Packet>& packets,
                   double seconds, long firstFrame, long atLeast = 0)
{
    using lumbrane::bench::allThreadCounts;
    using lumbrane::bench::countsNamed;
    SendRun run;
    std::vector<double> callUs;
    callUs.reserve(kMaxSends);
    const auto networkBefore = countsNamed(allThreadCounts(), "rtc-net");
    const auto ownBefore = lumbrane::bench::ownCounts();
    double ownCpu = 0;
    const auto start = Clock::now();
    long sent = 0;
    while (sent < kMaxSends && (sent < atLeast || secondsSince(start) < seconds))
    {
        const Packet& packet = packets[size_t(sent) % packets.size()];
        const auto timestamp = std::uint32_t((firstFrame + sent) * preset.frameSamples);
        const double cpuBefore = threadCpuSeconds();
        const auto before = Clock::now();
        media.sendFrame(packet.data(), packet.size(), timestamp);
        const auto after = Clock::now();
        ownCpu += threadCpuSeconds() - cpuBefore;
        callUs.push_back(std::chrono::duration<double, std::micro>(after - before).count());
        ++sent;
        std::this_thread::sleep_for(200us);
    }
    auto own = lumbrane::bench::ownCounts() - ownBefore;
    own.cpuSeconds = std::max(0.0, ownCpu - double(sent) * timingOverheadSeconds());
    std::this_thread::sleep_for(300ms);
    run.sent = sent;
    run.own = perPacket(own, sent);
    run.network = countsNamed(allThreadCounts(), "rtc-net") - networkBefore;
    std::nth_element(callUs.begin(), callUs.begin() + long(callUs.size() / 2), callUs.end());
    run.medianUs = callUs.empty() ? 0 : callUs[callUs.size() / 2];
    return run;
}

nlohmann::json ReceiverProcess::feed(Receiver& receiver, const nlohmann::json& command)
{
    // Another source than the live stream, so the link starts it afresh like a new sender.
    constexpr std::uint32_t kSource = 0x0BE4C400;
    const auto payloadType = std::uint8_t(111);
    const LatencyPreset preset = lumbrane::latencyPresetFor(command.value("mode", 0));
    const auto packets = encodeSecond(preset);
    const double seconds = command.value("seconds", 1.0);
    std::vector<rtc::binary> batch;
    batch.reserve(kBatch);
    lumbrane::bench::ThreadCounts busy;
    long fed = 0;
    const long heardBefore = receiver.heard.load();
    const auto start = Clock::now();
    while (!packets.empty() && fed < kMaxFed && secondsSince(start) < seconds)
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
            receiver.link->onRtpPacket(packet);
        const double cpu = threadCpuSeconds() - cpuBefore;
        const auto d = lumbrane::bench::ownCounts() - countsBefore;
        busy.allocations += d.allocations;
        busy.locks += d.locks;
        busy.wakeups += d.wakeups;
        busy.cpuSeconds += cpu;
        fed += kBatch;
    }
    const PathFigures f = perPacket(busy, fed);
    return {{"fed", fed},
            {"decoded", receiver.heard.load() - heardBefore},
            {"cpuUs", f.cpuUs},
            {"allocations", f.allocations},
            {"locks", f.locks},
            {"wakeups", f.wakeups}};
}

// Until the receiver has heard nothing new for a while.
void waitForQuiet(ReceiverProcess& receiver)
{
    const auto deadline = Clock::now() + 3s;
    long last = -1;
    while (Clock::now() < deadline)
    {
        const long now = receiver.request({{"cmd", "counts"}}).value("heard", 0L);
        if (now == last)
            return;
        last = now;
        std::this_thread::sleep_for(200ms);
    }
}

LinkFigures measureLinks(ReceiverProcess& receiver, int mode, const std::vector<Packet>& packets, double seconds)
{
    LinkFigures figures;
    const LatencyPreset preset = lumbrane::latencyPresetFor(mode);
    if (packets.empty())
        return figures;
    lumbrane::test::EventCounter events;
    auto media = std::make_unique<lumbrane::MediaLink>();
    media->onOpen = [&events] { events.add("media open"); };
    const nlohmann::json metadata = {
        {"name", "bench"}, {"mode", lumbrane::latencyModeName(mode)}, {"frameMs", lumbrane::latencyFrameMs(mode)}};
    lumbrane::MediaLink::Config config;
    config.rtcConfig = lumbrane::test::loopbackRtcConfig();
    config.peerId = "listener";
    config.metadata = metadata;
    media->call(nullptr, config);
    const auto offer = media->pc ? lumbrane::test::gatheredLocalDescription(*media->pc) : std::nullopt;
    if (!offer)
        return figures;
    nlohmann::json command = {{"cmd", "answer"},     {"sdp", offer->sdp},         {"metadata", metadata},
                              {"connectionId", media->connectionId}, {"candidates", nlohmann::json::array()}};
    for (const auto& c : offer->candidates)
        command["candidates"].push_back({{"candidate", c.candidate()}, {"mid", c.mid()}});
    const nlohmann::json answer = receiver.request(command);
    if (!answer.value("ok", false))
        return figures;
    std::vector<rtc::Candidate> candidates;
    for (const auto& c : answer.value("candidates", nlohmann::json::array()))
        candidates.emplace_back(c.value("candidate", ""), c.value("mid", ""));
    std::vector<nlohmann::json> toMedia{
        lumbrane::test::answerMessage("listener", media->connectionId, answer.value("sdp", ""))};
    for (auto& message : lumbrane::test::candidateMessages("listener", media->connectionId, candidates))
        toMedia.push_back(std::move(message));
    for (const auto& message : toMedia)
        if (media->matches(message))
            media->handleSignal(message);
    if (!events.waitFor("media open"))
        return figures;
    figures.connected = true;

    // A short run first, long enough for every ring slot and pooled buffer to have grown once.
    sendFrames(*media, preset, packets, std::min(seconds, 0.2), 0, 600);
    waitForQuiet(receiver);
    const nlohmann::json before = receiver.request({{"cmd", "counts"}});
    const SendRun run = sendFrames(*media, preset, packets, seconds, 100000);
    waitForQuiet(receiver);
    const nlohmann::json after = receiver.request({{"cmd", "counts"}});
    figures.sends = run.sent;
    figures.sendMedianUs = run.medianUs;
    figures.send = run.own;
    figures.networkSend = perPacket(run.network, run.sent);
    figures.heard = after.value("heard", 0L) - before.value("heard", 0L);
    figures.networkReceive =
        perPacket(countsFrom(after["network"]) - countsFrom(before["network"]), figures.sends);
    figures.callback = perPacket(countsFrom(after["callback"]) - countsFrom(before["callback"]), figures.sends);

    const nlohmann::json fed = receiver.request({{"cmd", "feed"}, {"mode", mode}, {"seconds", seconds}});
    figures.fed = fed.value("fed", 0L);
    figures.feedDecoded = fed.value("decoded", 0L);
    figures.feed = fromJson(fed);
    media.reset();
    receiver.request({{"cmd", "close"}});
    return figures;
}

// libsrtp's own ciphers (Debian builds them on NSS) against the library's, protecting and
// unprotecting one Opus-sized RTP packet; must run before any call has keyed SRTP.
void measureSrtp()
{
    constexpr int kPackets = 20000;
    constexpr int kPayload = 640;
    std::printf("\nSRTP per %d-byte RTP packet (CPU time on this thread; allocations and locks)\n", 12 + kPayload);
    std::printf("%-34s %9s %8s %8s %11s %8s %8s\n", "ciphers", "protect", "allocs", "locks", "unprotect", "allocs",
                "locks");
    srtp_init();
    auto run = [&](const char* name, bool gcm) {
        srtp_policy_t outbound{};
        if (gcm)
        {
            srtp_crypto_policy_set_aes_gcm_128_16_auth(&outbound.rtp);
            srtp_crypto_policy_set_aes_gcm_128_16_auth(&outbound.rtcp);
        }
        else
        {
            srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&outbound.rtp);
            srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&outbound.rtcp);
        }
        unsigned char key[SRTP_MAX_KEY_LEN] = {};
        for (size_t i = 0; i < sizeof key; ++i)
            key[i] = static_cast<unsigned char>(i * 7 + 1);
        outbound.key = key;
        outbound.window_size = 1024;
        srtp_policy_t inbound = outbound;
        outbound.ssrc.type = ssrc_any_outbound;
        inbound.ssrc.type = ssrc_any_inbound;
        srtp_t protector = nullptr;
        srtp_t unprotector = nullptr;
        if (srtp_create(&protector, &outbound) != srtp_err_status_ok ||
            srtp_create(&unprotector, &inbound) != srtp_err_status_ok)
        {
            std::printf("%-34s  (cannot create sessions)\n", name);
            return;
        }
        std::vector<std::vector<unsigned char>> packets(kPackets, std::vector<unsigned char>(12 + kPayload + 64));
        std::vector<int> lengths(kPackets);
        for (int i = 0; i < kPackets; ++i)
        {
            auto& p = packets[size_t(i)];
            p[0] = 0x80;
            p[1] = 111;
            p[2] = static_cast<unsigned char>(i >> 8);
            p[3] = static_cast<unsigned char>(i);
            p[11] = 7;
            lengths[size_t(i)] = 12 + kPayload;
        }
        auto counts = lumbrane::bench::ownCounts();
        double cpu = threadCpuSeconds();
        for (int i = 0; i < kPackets; ++i)
            srtp_protect(protector, packets[size_t(i)].data(), &lengths[size_t(i)]);
        lumbrane::bench::ThreadCounts protect = lumbrane::bench::ownCounts() - counts;
        protect.cpuSeconds = threadCpuSeconds() - cpu;
        counts = lumbrane::bench::ownCounts();
        cpu = threadCpuSeconds();
        int failed = 0;
        for (int i = 0; i < kPackets; ++i)
            failed += srtp_unprotect(unprotector, packets[size_t(i)].data(), &lengths[size_t(i)]) != srtp_err_status_ok;
        lumbrane::bench::ThreadCounts unprotect = lumbrane::bench::ownCounts() - counts;
        unprotect.cpuSeconds = threadCpuSeconds() - cpu;
        const PathFigures p = perPacket(protect, kPackets);
        const PathFigures u = perPacket(unprotect, kPackets);
        std::printf("%-34s %7.2fus %8.2f %8.2f %9.2fus %8.2f %8.2f%s\n", name, p.cpuUs, p.allocations, p.locks, u.cpuUs,
                    u.allocations, u.locks, failed ? "  (some failed)" : "");
        srtp_dealloc(protector);
        srtp_dealloc(unprotector);
    };
    run("libsrtp's own, AES-CM + HMAC-SHA1", false);
    run("libsrtp's own, AES-GCM", true);
    if (!rtc::impl::installSrtpCrypto())
        std::printf("(the library's ciphers were refused)\n");
    run("library's, AES-CM + HMAC-SHA1", false);
    run("library's, AES-GCM", true);
    // The library initialises libsrtp itself, which fails on a kernel that is already up.
    srtp_shutdown();
    std::fflush(stdout);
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
    ReceiverProcess receiver;
    if (!receiver.start())
    {
        std::fprintf(stderr, "audio_bench: cannot start the receiving process\n");
        return 1;
    }
    rtc::InitLogger(rtc::LogLevel::Warning, [](rtc::LogLevel, std::string message) {
        std::fprintf(stderr, "rtc: %s\n", message.c_str());
    });

    std::printf("Opus 48 kHz stereo %d kbit/s, %.2f s a measurement\n", kBitrate / 1000, seconds);
    printCounterCheck("sender", checkCounter());
    printCounterCheck("receiver", receiver.request({{"cmd", "check"}}));
    std::printf("\n");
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

    measureSrtp();

    std::vector<LinkFigures> links;
    for (int mode = 0; mode < kModes; ++mode)
        links.push_back(measureLinks(receiver, mode, encoded[size_t(mode)], seconds));

    std::printf("\nA loopback call between our links, sender and receiver in two processes, per packet\n"
                "(CPU time; heap allocations, locks and wake-ups counted by interposition). network =\n"
                "the library's network thread of that side; callback = the receiving link's callback\n"
                "threads, decode included. link_rtf = frame length / CPU of the whole path.\n");
    std::printf("(sendFrame's CPU time is net of its clock readings, %.2f us a call)\n", timingOverheadSeconds() * 1e6);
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
        printPath(name, "sendFrame", f.send);
        printPath(name, "network send", f.networkSend);
        printPath(name, "network receive", f.networkReceive);
        printPath(name, "callback", f.callback);
        const double frameUs = 1000.0 * lumbrane::latencyFrameMs(mode);
        const double pathUs = f.send.cpuUs + f.networkSend.cpuUs + f.networkReceive.cpuUs + f.callback.cpuUs;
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
    lumbrane::bench::printSites(sitesAtLeast());
    return 0;
}
