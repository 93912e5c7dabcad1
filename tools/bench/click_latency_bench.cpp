// Usage: click_latency_bench [--clicks N] [--block N] [--spacing MS] [--no-browser]
// Mouth-to-ear latency of a click from one processor to another in a room on loopback, per
// latency mode, beside the floor for that mode; then the same click between two PeerJS peers
// in one headless Chromium page as the reference, and the ratio ours/Chromium. Needs a
// loopback-only network:
//   unshare -n bash -c 'ip link set lo up && ./build/tools/bench/click_latency_bench'
//
// Each processor runs on its own "device": a thread that calls processBlock on blocks paced by
// the steady clock, so that sample n of a device belongs to the instant start + n / rate. A
// click's latency is the listener's sample time of its arrival less the sender's sample time
// of its start, plus one block: a device hands over its input only once the whole block is
// captured, so the first sample of a block is a block old when processBlock sees it. The
// listener's own block boundary adds 0 to 1 block more (half on average) on top of that; it
// is not taken out. The two device clocks are not lined up with each other.

#include <juce_events/juce_events.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <pthread.h>
#include <rtc/configuration.hpp>
#include <sched.h>

#include "LumbraneVeltorProcessor.h"
#include "engine/LatencyPreset.h"
#include "room/RoomOptions.h"
#include "support/ChildProcess.h"
#include "support/PeerServerProcess.h"
#include "support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr double kRate = 48000.0;
// The click: a short 3 kHz burst at half scale, found where the output first reaches kThreshold.
constexpr int kBurstSamples = 120;
constexpr double kBurstHz = 3000.0;
constexpr float kBurstLevel = 0.5f;
constexpr float kThreshold = 0.1f;
constexpr int kMaxClicks = 200;
constexpr auto kSettle = 1500ms;

struct Options
{
    int clicks = 20;
    int block = 128;
    int spacingMs = 250;
    bool browser = true;
};

float burstSample(long long i)
{
    return kBurstLevel * static_cast<float>(std::sin(2.0 * M_PI * kBurstHz * static_cast<double>(i) / kRate));
}

// A host's audio thread for one processor. As sender it puts clicks into its input at the
// sample positions it reports; as listener it reports where the output first crosses the
// threshold after a quiet spell. Nothing on the thread locks or allocates.
class Device
{
public:
    Device(LumbraneVeltorProcessor& processor, int block) : processor(processor), block(block)
    {
        processor.prepareToPlay(kRate, block);
        startedAt = Clock::now() + 5ms;
        thread = std::thread([this] { run(); });
    }
    ~Device()
    {
        running = false;
        thread.join();
        processor.releaseResources();
    }

    // Clicks from about a block from now, `spacing` samples apart, each moved on by a few
    // samples more so that they land at different places in the blocks and frames.
    void startClicks(int count, long long spacing)
    {
        clickSpacing.store(spacing);
        clicksWanted.store(std::min(count, kMaxClicks));
        clicksArmed.store(true);
    }

    std::vector<long long> emittedClicks() const { return copyOf(emitted, emittedCount.load()); }
    std::vector<long long> arrivedClicks() const { return copyOf(arrived, arrivedCount.load()); }
    void clearArrivals() { arrivedCount.store(0); }

    Clock::time_point start() const { return startedAt; }
    // Blocks processed more than one block after their time: a real device would have dropped out.
    int lateBlocks() const { return late.load(); }
    void clearLate() { late.store(0); }
    bool isRealtime() const { return realtime.load(); }

private:
    static std::vector<long long> copyOf(const std::array<long long, kMaxClicks>& from, int count)
    {
        return {from.begin(), from.begin() + std::clamp(count, 0, kMaxClicks)};
    }

    void run()
    {
        // As a host's audio thread runs, where the system allows it.
        sched_param param{};
        param.sched_priority = 70;
        realtime.store(pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0);
        juce::AudioBuffer<float> buffer(2, block);
        juce::MidiBuffer midi;
        const auto blockTime = std::chrono::duration<double>(block / kRate);
        long long position = 0;
        long long nextClick = -1;
        int clicksMade = 0;
        long long burstAt = -1;
        long long quietUntil = 0;
        for (long long index = 0; running; ++index)
        {
            const auto due = startedAt + std::chrono::duration_cast<Clock::duration>(blockTime * double(index));
            std::this_thread::sleep_until(due);
            if (Clock::now() - due > blockTime)
                late.fetch_add(1);

            if (clicksArmed.exchange(false))
            {
                clicksMade = 0;
                emittedCount.store(0);
                nextClick = position + block;
            }
            for (int i = 0; i < block; ++i)
            {
                const long long n = position + i;
                if (n == nextClick && clicksMade < clicksWanted.load())
                {
                    burstAt = n;
                    emitted[static_cast<size_t>(clicksMade)] = n;
                    emittedCount.store(++clicksMade);
                    nextClick = clicksMade < clicksWanted.load() ? n + clickSpacing.load() + (clicksMade * 37) % 240 : -1;
                }
                const float v = burstAt >= 0 && n - burstAt < kBurstSamples ? burstSample(n - burstAt) : 0.0f;
                buffer.setSample(0, i, v);
                buffer.setSample(1, i, v);
            }
            processor.processBlock(buffer, midi);
            // The listener's input is silent, so its output is what the room adds.
            for (int i = 0; i < block; ++i)
            {
                const long long n = position + i;
                const float v = std::max(std::abs(buffer.getSample(0, i)), std::abs(buffer.getSample(1, i)));
                if (burstAt >= 0 || n < quietUntil || v < kThreshold)
                    continue;
                const int count = arrivedCount.load();
                if (count < kMaxClicks)
                {
                    arrived[static_cast<size_t>(count)] = n;
                    arrivedCount.store(count + 1);
                }
                quietUntil = n + clickSpacing.load() / 2;
            }
            position += block;
            if (burstAt >= 0 && position - burstAt >= kBurstSamples)
                burstAt = -1;
        }
    }

    LumbraneVeltorProcessor& processor;
    const int block;
    std::atomic<bool> running{true};
    // Set before the thread starts; sample n belongs to startedAt + n / rate.
    Clock::time_point startedAt;
    std::atomic<bool> clicksArmed{false};
    std::atomic<int> clicksWanted{0};
    std::atomic<long long> clickSpacing{12000};
    std::array<long long, kMaxClicks> emitted{};
    std::atomic<int> emittedCount{0};
    std::array<long long, kMaxClicks> arrived{};
    std::atomic<int> arrivedCount{0};
    std::atomic<int> late{0};
    std::atomic<bool> realtime{false};
    std::thread thread;
};

struct Figures
{
    std::vector<double> ms;
    int missed = 0;
};

double mean(const std::vector<double>& v)
{
    double sum = 0.0;
    for (double x : v)
        sum += x;
    return v.empty() ? NAN : sum / static_cast<double>(v.size());
}

double quantile(std::vector<double> v, double q)
{
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    const double at = q * static_cast<double>(v.size() - 1);
    const auto lo = static_cast<size_t>(std::floor(at));
    const auto hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (v[hi] - v[lo]) * (at - static_cast<double>(lo));
}

// Each emitted click takes the first unused arrival within a second after it.
Figures pairUp(const std::vector<double>& emittedMs, const std::vector<double>& arrivedMs)
{
    Figures f;
    size_t next = 0;
    for (double e : emittedMs)
    {
        while (next < arrivedMs.size() && arrivedMs[next] < e)
            ++next;
        if (next < arrivedMs.size() && arrivedMs[next] - e < 1000.0)
            f.ms.push_back(arrivedMs[next++] - e);
        else
            ++f.missed;
    }
    return f;
}

template <typename Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds timeout)
{
    const auto end = Clock::now() + timeout;
    while (Clock::now() < end)
    {
        if (condition())
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

struct ModeRun
{
    int mode = 0;
    double floorMs = 0.0;
    double startFillMs = 0.0;
    Figures figures;
    std::optional<double> slotTargetMs;
    std::optional<double> slotBufferedMs;
    std::optional<double> sendQueueMs;
    int late = 0;
    bool realtime = false;
    std::string error;
};

// Where the left channel of an interleaved stereo track first reaches the threshold after
// each quiet spell of half a click spacing.
std::vector<long long> clickStarts(const std::vector<float>& stereo, long long spacing)
{
    std::vector<long long> starts;
    long long quietUntil = 0;
    for (size_t i = 0; i + 1 < stereo.size(); i += 2)
    {
        const auto n = static_cast<long long>(i / 2);
        if (n >= quietUntil && std::abs(stereo[i]) >= kThreshold)
        {
            starts.push_back(n);
            quietUntil = n + spacing / 2;
        }
    }
    return starts;
}

// The median distance of the clicks between the host's input and sent taps, in ms: the time a
// click waits in the send ring, give or take a block for when the two taps were armed.
std::optional<double> sendQueueMs(const lumbrane::CaptureResult& capture, long long spacing)
{
    const lumbrane::CaptureTrack* input = nullptr;
    const lumbrane::CaptureTrack* sent = nullptr;
    for (const auto& t : capture.tracks)
    {
        if (t.name == "input-daw")
            input = &t;
        else if (t.name == "sent-48k")
            sent = &t;
    }
    if (input == nullptr || sent == nullptr)
        return std::nullopt;
    const auto in = clickStarts(input->samples, spacing);
    const auto out = clickStarts(sent->samples, spacing);
    std::vector<double> gaps;
    for (size_t k = 0; k < std::min(in.size(), out.size()); ++k)
        gaps.push_back(static_cast<double>(out[k] - in[k]) * 1000.0 / kRate);
    if (gaps.empty())
        return std::nullopt;
    return quantile(gaps, 0.5);
}

lumbrane::ConnectSettings settingsFor(const std::string& url, const char* name, bool create, bool listen, int mode)
{
    lumbrane::ConnectSettings s;
    s.serverUrl = juce::String(url);
    s.streamName = name;
    s.createRoom = create;
    s.listenEnabled = listen;
    s.listenVolume = 1.0f;
    s.streamMode = mode;
    s.requireApproval = false;
    return s;
}

ModeRun runMode(const std::string& url, int mode, const Options& options)
{
    ModeRun run;
    run.mode = mode;
    const lumbrane::LatencyPreset preset = lumbrane::latencyPresetFor(mode);
    const double frameMs = preset.frameSamples * 1000.0 / kRate;
    const double lookaheadMs = preset.lowDelay ? 2.5 : 6.5;
    run.startFillMs = preset.targetLatency * 1000.0;
    const double blockMs = options.block * 1000.0 / kRate;
    run.floorMs = frameMs + lookaheadMs + run.startFillMs + blockMs;

    LumbraneVeltorProcessor host;
    LumbraneVeltorProcessor guest;
    Device sender(host, options.block);
    Device listener(guest, options.block);
    host.engine.connect(settingsFor(url, "Clicks", true, false, mode));
    if (!waitUntil([&] { return host.engine.isConnected(); }, 15s))
    {
        run.error = "host: " + host.engine.getStatusText().toStdString();
        return run;
    }
    auto joining = settingsFor(url, "Ears", false, true, mode);
    joining.roomCode = host.engine.getRoomCode();
    guest.engine.connect(joining);
    if (!waitUntil([&] { return guest.engine.isConnected() && guest.engine.getActiveStreamCount() == 1; }, 15s))
    {
        run.error = "guest: " + guest.engine.getStatusText().toStdString();
        guest.engine.disconnect();
        host.engine.disconnect();
        return run;
    }

    std::this_thread::sleep_for(kSettle);
    listener.clearArrivals();
    sender.clearLate();
    listener.clearLate();
    const long long spacing = static_cast<long long>(options.spacingMs * kRate / 1000.0);
    // The host's own capture shows how long a click waits in its send ring: the input tap
    // records each block as it comes, the sent tap each frame as the sender takes it.
    host.engine.startCapture();
    sender.startClicks(options.clicks, spacing);
    // The adaptive slots' figures, averaged while the clicks run.
    double targetSum = 0.0;
    double bufferedSum = 0.0;
    int samples = 0;
    waitUntil(
        [&] {
            const auto stats = guest.engine.getReceiveStats();
            targetSum += stats.targetMs;
            bufferedSum += stats.bufferedMs;
            ++samples;
            return static_cast<int>(sender.emittedClicks().size()) >= options.clicks;
        },
        std::chrono::milliseconds(options.clicks * (options.spacingMs + 10) + 2000));
    std::this_thread::sleep_for(std::chrono::milliseconds(options.spacingMs) + 300ms);

    if (mode != static_cast<int>(lumbrane::LatencyMode::compatible) && samples > 0)
    {
        run.slotTargetMs = targetSum / samples;
        run.slotBufferedMs = bufferedSum / samples;
    }
    run.sendQueueMs = sendQueueMs(host.engine.getCaptureResult(), spacing);
    run.late = sender.lateBlocks() + listener.lateBlocks();
    run.realtime = sender.isRealtime() && listener.isRealtime();

    // Sample positions to ms on one steady clock; the sender's click is a block old when seen.
    const double senderZero = std::chrono::duration<double, std::milli>(sender.start().time_since_epoch()).count();
    const double listenerZero = std::chrono::duration<double, std::milli>(listener.start().time_since_epoch()).count();
    std::vector<double> emittedMs;
    for (long long n : sender.emittedClicks())
        emittedMs.push_back(senderZero + (static_cast<double>(n) - options.block) * 1000.0 / kRate);
    std::vector<double> arrivedMs;
    for (long long n : listener.arrivedClicks())
        arrivedMs.push_back(listenerZero + static_cast<double>(n) * 1000.0 / kRate);
    run.figures = pairUp(emittedMs, arrivedMs);

    guest.engine.disconnect();
    host.engine.disconnect();
    return run;
}

// The reference: two PeerJS peers in one Chromium page, one calling the other with a track
// from an AudioWorklet that makes the same clicks; a second worklet finds them in the
// received stream. Both worklets count frames on the page's one audio clock.
const char* const kBrowserScript = R"js('use strict';
// argv: toolsDir serverPort clicks spacingMs settleMs threshold
const http = require('http');
const fs = require('fs');
const os = require('os');
const path = require('path');
const [toolsDir, portText, clicksText, spacingText, settleText, thresholdText] = process.argv.slice(2);
const { chromium } = require(path.join(toolsDir, 'node_modules', 'playwright-core'));
const peerjsFile = path.join(toolsDir, 'node_modules', 'peerjs', 'dist', 'peerjs.js');
const say = (o) => process.stdout.write(JSON.stringify(o) + '\n');

const workletSource = `
class ClickSource extends AudioWorkletProcessor {
  constructor() {
    super();
    this.times = [];
    this.at = -1;
    this.port.onmessage = (e) => { this.times = e.data.times.slice(); this.length = e.data.length; };
  }
  process(inputs, outputs) {
    const out = outputs[0];
    for (let i = 0; i < out[0].length; ++i) {
      const frame = currentFrame + i;
      if (this.at < 0 && this.times.length && frame >= this.times[0]) {
        this.times.shift();
        this.at = frame;
        this.port.postMessage(frame);
      }
      let v = 0;
      if (this.at >= 0) {
        v = 0.5 * Math.sin(2 * Math.PI * 3000 * (frame - this.at) / sampleRate);
        if (frame - this.at + 1 >= this.length) this.at = -1;
      }
      for (const ch of out) ch[i] = v;
    }
    return true;
  }
}
class ClickFinder extends AudioWorkletProcessor {
  constructor() {
    super();
    this.threshold = 2;
    this.quiet = 0;
    this.until = 0;
    this.port.onmessage = (e) => { this.threshold = e.data.threshold; this.quiet = e.data.quiet; };
  }
  process(inputs) {
    const input = inputs[0];
    if (!input || !input.length) return true;
    for (let i = 0; i < input[0].length; ++i) {
      const frame = currentFrame + i;
      if (frame < this.until) continue;
      let v = 0;
      for (const ch of input) v = Math.max(v, Math.abs(ch[i]));
      if (v >= this.threshold) {
        this.port.postMessage(frame);
        this.until = frame + this.quiet;
      }
    }
    return true;
  }
}
registerProcessor('click-source', ClickSource);
registerProcessor('click-finder', ClickFinder);
`;

async function pageMeasure(a) {
  const withTimeout = (p, ms, what) =>
    Promise.race([p, new Promise((_, reject) => setTimeout(() => reject(new Error(`${what} timed out`)), ms))]);
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  // Without media permission Chromium gathers no loopback candidates.
  await navigator.mediaDevices.getUserMedia({ audio: true });
  const ctx = new AudioContext({ sampleRate: 48000, latencyHint: 'interactive' });
  await ctx.resume();
  await ctx.audioWorklet.addModule(URL.createObjectURL(new Blob([a.worklet], { type: 'text/javascript' })));
  // Worklets are only rendered when something pulls them: a muted path to the speakers does.
  const mute = ctx.createGain();
  mute.gain.value = 0;
  mute.connect(ctx.destination);
  const source = new AudioWorkletNode(ctx, 'click-source', { numberOfInputs: 0, outputChannelCount: [2] });
  const sent = ctx.createMediaStreamDestination();
  source.connect(sent);
  source.connect(mute);
  const finder = new AudioWorkletNode(ctx, 'click-finder', { outputChannelCount: [1] });
  finder.connect(mute);
  finder.port.postMessage({ threshold: a.threshold, quiet: Math.round(a.spacingMs * 24) });

  const opts = { host: '127.0.0.1', port: a.port, path: '/', key: 'peerjs', config: { iceServers: [] }, debug: 0 };
  const opened = (p) => withTimeout(new Promise((res, rej) => { p.once('open', res); p.once('error', rej); }),
                                    10000, 'peer open');
  const stamp = Date.now();
  const caller = new peerjs.Peer(`latency-caller-${stamp}`, opts);
  const callee = new peerjs.Peer(`latency-callee-${stamp}`, opts);
  try {
    await Promise.all([opened(caller), opened(callee)]);
    const remote = new Promise((resolve) => {
      callee.on('call', (call) => {
        call.on('stream', resolve);
        call.answer();
      });
    });
    caller.call(callee.id, sent.stream);
    const stream = await withTimeout(remote, 15000, 'remote stream');
    // Chromium hands a remote stream to WebAudio only while a media element plays it.
    const el = document.createElement('audio');
    el.muted = true;
    el.srcObject = stream;
    el.play().catch(() => {});
    document.body.appendChild(el);
    ctx.createMediaStreamSource(stream).connect(finder);

    await sleep(a.settleMs);
    const emitted = [];
    const arrived = [];
    source.port.onmessage = (e) => emitted.push(e.data);
    finder.port.onmessage = (e) => arrived.push(e.data);
    const spacing = Math.round(a.spacingMs * 48);
    const first = Math.ceil(ctx.currentTime * 48000) + 4800;
    const times = [];
    for (let i = 0; i < a.clicks; ++i) times.push(first + i * spacing + (i * 37) % 240);
    source.port.postMessage({ times, length: a.burst });
    await sleep(100 + (4800 + a.clicks * spacing) / 48 + a.spacingMs + 300);
    return { emitted, arrived, baseLatency: ctx.baseLatency };
  } finally {
    caller.destroy();
    callee.destroy();
    await ctx.close();
  }
}

async function main() {
  const server = http.createServer((req, res) => {
    if (req.url === '/peerjs.js') {
      res.writeHead(200, { 'Content-Type': 'text/javascript' });
      fs.createReadStream(peerjsFile).pipe(res);
    } else if (req.url === '/') {
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end('<!doctype html><html><body><script src="/peerjs.js"></script></body></html>');
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'lumbrane-chromium-'));
  let context;
  // The benchmark closes our stdin when it gives up: the browser goes with us.
  process.stdin.on('end', async () => {
    try { if (context) await context.close(); } catch (e) { /* already gone */ }
    fs.rmSync(profile, { recursive: true, force: true });
    process.exit(1);
  });
  process.stdin.resume();
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
      headless: true,
      args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
             '--disable-background-networking', '--disable-component-update', '--disable-sync',
             '--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream',
             '--autoplay-policy=no-user-gesture-required',
             '--disable-features=WebRtcHideLocalIpsWithMdns', '--allow-loopback-in-peer-connection'],
    });
    const page = context.pages()[0] || (await context.newPage());
    page.on('pageerror', (e) => process.stderr.write(`[page error] ${e}\n`));
    await page.goto(`http://127.0.0.1:${server.address().port}/`);
    const result = await page.evaluate(pageMeasure, {
      port: Number(portText), clicks: Number(clicksText), spacingMs: Number(spacingText),
      settleMs: Number(settleText), threshold: Number(thresholdText), burst: 120, worklet: workletSource,
    });
    say({ result });
  } catch (e) {
    say({ error: String(e.message || e).split('\n')[0] });
  } finally {
    try { if (context) await context.close(); } catch (e) { /* already gone */ }
    server.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
  process.exit(0);
}
main();
)js";

struct BrowserRun
{
    Figures figures;
    double baseLatencyMs = 0.0;
    std::string error;
};

BrowserRun runBrowser(const lumbrane::test::PeerServerProcess& server, const Options& options)
{
    BrowserRun run;
    lumbrane::test::TempDir dir;
    const auto script = dir.path() / "click_latency_page.js";
    std::ofstream(script) << kBrowserScript;
    lumbrane::test::ChildProcess node({"node", script.string(), LUMBRANE_TOOLS_DIR, std::to_string(server.port()),
                                       std::to_string(options.clicks), std::to_string(options.spacingMs),
                                       std::to_string(kSettle.count()), std::to_string(kThreshold)});
    std::optional<json> reply;
    node.waitForLine(
        [&](const lumbrane::test::ChildProcess::Line& line) {
            if (line.stream != lumbrane::test::ChildProcess::Stream::out)
                return false;
            auto value = json::parse(line.text, nullptr, false);
            if (value.is_discarded() || !value.is_object())
                return false;
            reply = std::move(value);
            return true;
        },
        std::chrono::milliseconds(45000 + options.clicks * options.spacingMs));
    if (!reply)
    {
        run.error = "no answer from the browser";
        return run;
    }
    if (reply->contains("error"))
    {
        run.error = (*reply)["error"].dump();
        return run;
    }
    const json& result = (*reply)["result"];
    std::vector<double> emittedMs;
    for (const auto& f : result.value("emitted", json::array()))
        emittedMs.push_back(f.get<double>() * 1000.0 / kRate);
    std::vector<double> arrivedMs;
    for (const auto& f : result.value("arrived", json::array()))
        arrivedMs.push_back(f.get<double>() * 1000.0 / kRate);
    run.figures = pairUp(emittedMs, arrivedMs);
    if (result.contains("baseLatency") && result["baseLatency"].is_number())
        run.baseLatencyMs = result["baseLatency"].get<double>() * 1000.0;
    node.waitForExit(5s);
    return run;
}

std::optional<int> intArg(int argc, char** argv, int& i)
{
    if (i + 1 >= argc)
        return std::nullopt;
    char* end = nullptr;
    const long v = std::strtol(argv[++i], &end, 10);
    if (*end != '\0' || v < 1 || v > 100000)
        return std::nullopt;
    return static_cast<int>(v);
}

std::optional<Options> parse(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        std::optional<int> v;
        if (arg == "--no-browser")
        {
            o.browser = false;
            continue;
        }
        if (arg != "--clicks" && arg != "--block" && arg != "--spacing")
            return std::nullopt;
        if (!(v = intArg(argc, argv, i)))
            return std::nullopt;
        (arg == "--clicks" ? o.clicks : arg == "--block" ? o.block : o.spacingMs) = *v;
    }
    o.clicks = std::min(o.clicks, kMaxClicks);
    return o;
}

std::string cell(double v)
{
    if (!std::isfinite(v))
        return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", v);
    return text;
}

}  // namespace

int main(int argc, char** argv)
{
    const auto options = parse(argc, argv);
    if (!options)
    {
        std::fprintf(stderr, "usage: click_latency_bench [--clicks N] [--block N] [--spacing MS] [--no-browser]\n");
        return 2;
    }
    juce::ScopedJuceInitialiser_GUI framework;
    lumbrane::setRtcConfigurationAdjuster([](rtc::Configuration& c) { c.enableLoopbackOnly = true; });

    std::vector<ModeRun> runs;
    BrowserRun browser;
    {
        lumbrane::test::PeerServerProcess server;
        for (const int mode : {0, 1, 2})
            runs.push_back(runMode(server.url(), mode, *options));
        if (options->browser)
            browser = runBrowser(server, *options);
        else
            browser.error = "not run (--no-browser)";
    }
    lumbrane::setRtcConfigurationAdjuster(nullptr);

    const double blockMs = options->block * 1000.0 / kRate;
    std::printf("Click mouth-to-ear latency on loopback, %d clicks a mode, %d-sample blocks (%.2f ms) at 48 kHz\n",
                options->clicks, options->block, blockMs);
    std::printf("floor = frame + Opus lookahead + start fill + one block; device threads %s\n\n",
                !runs.empty() && runs.front().realtime ? "SCHED_FIFO" : "at normal priority (no real-time rights)");
    std::printf("%-12s %7s %7s %7s %7s %7s %7s %6s %9s %9s %9s %7s %6s %7s\n", "mode", "floor", "mean", "p50", "p95", "min",
                "max", "heard", "p50-floor", "slot tgt", "slot buf", "send q", "late", "target");
    const double chromiumP50 = quantile(browser.figures.ms, 0.5);
    for (const auto& r : runs)
    {
        const auto& ms = r.figures.ms;
        const double p50 = quantile(ms, 0.5);
        std::string target = "-";
        if (r.mode == static_cast<int>(lumbrane::LatencyMode::ultraLow) && !ms.empty())
        {
            const bool nearFloor = p50 <= r.floorMs + blockMs + 1.0;
            // The same with the start fill the adaptive slot actually used.
            const double slotFloor = r.floorMs - r.startFillMs + r.slotTargetMs.value_or(r.startFillMs);
            const bool nearSlotFloor = p50 <= slotFloor + blockMs + 1.0;
            const bool belowBrowser = std::isfinite(chromiumP50) && p50 * 3.0 <= chromiumP50;
            target = std::string(nearFloor ? "floor ok" : "floor MISS") + " (" + cell(slotFloor) + " at slot tgt " +
                     (nearSlotFloor ? "ok)" : "MISS)") +
                     (std::isfinite(chromiumP50) ? (belowBrowser ? ", 3x ok" : ", 3x MISS") : "");
        }
        char heard[32];
        std::snprintf(heard, sizeof heard, "%zu/%zu", ms.size(), ms.size() + static_cast<size_t>(r.figures.missed));
        std::printf("%-12s %7s %7s %7s %7s %7s %7s %6s %9s %9s %9s %7s %6d %s\n", lumbrane::latencyModeName(r.mode),
                    cell(r.floorMs).c_str(), cell(mean(ms)).c_str(), cell(p50).c_str(),
                    cell(quantile(ms, 0.95)).c_str(), cell(quantile(ms, 0.0)).c_str(),
                    cell(quantile(ms, 1.0)).c_str(), heard, cell(p50 - r.floorMs).c_str(),
                    r.slotTargetMs ? cell(*r.slotTargetMs).c_str() : "-",
                    r.slotBufferedMs ? cell(*r.slotBufferedMs).c_str() : "-",
                    r.sendQueueMs ? cell(*r.sendQueueMs).c_str() : "-", r.late, target.c_str());
        if (!r.error.empty())
            std::printf("  %s: %s\n", lumbrane::latencyModeName(r.mode), r.error.c_str());
    }
    const auto& bms = browser.figures.ms;
    char heard[32];
    std::snprintf(heard, sizeof heard, "%zu/%zu", bms.size(), bms.size() + static_cast<size_t>(browser.figures.missed));
    std::printf("%-12s %7s %7s %7s %7s %7s %7s %6s\n", "chromium", "-", cell(mean(bms)).c_str(),
                cell(chromiumP50).c_str(), cell(quantile(bms, 0.95)).c_str(), cell(quantile(bms, 0.0)).c_str(),
                cell(quantile(bms, 1.0)).c_str(), heard);
    if (!browser.error.empty())
        std::printf("  chromium: %s\n", browser.error.c_str());
    else
        std::printf("  (page clock, output latency %.1f ms not included)\n", browser.baseLatencyMs);

    if (std::isfinite(chromiumP50))
    {
        std::printf("\nours / Chromium (p50, mean):");
        for (const auto& r : runs)
            std::printf("  %s %.2f, %.2f", lumbrane::latencyModeName(r.mode), quantile(r.figures.ms, 0.5) / chromiumP50,
                        mean(r.figures.ms) / mean(bms));
        std::printf("\n");
    }
    std::printf("slot tgt, slot buf: the listener's receive target and what its ring held as a frame came in,\n"
                "averaged while the clicks ran (adaptive modes); send q: how long a click waited in the sender's\n"
                "send ring (p50, from its diagnostics capture); late: blocks run over a block after their time\n");
    return 0;
}
