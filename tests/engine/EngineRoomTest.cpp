#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "engine/LatencyPreset.h"
#include "engine/StreamEngine.h"
#include "engine/support/HostAudio.h"
#include "net/RandomId.h"
#include "net/support/LinkWiring.h"
#include "room/support/RoomServerSuite.h"
#include "support/BrowserPeer.h"
#include "support/TempDir.h"

namespace lumbrane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::HostAudio;
using test::TempDir;
using test::waitUntil;
using Update = FileTransfer::Update;
using TransferStatus = FileTransfer::Status;
namespace fs = std::filesystem;

constexpr float toneAmplitude = 0.5f;
const double toneRms = toneAmplitude / std::sqrt(2.0);

std::string hostingText(const std::string& code, const std::string& occupancy)
{
    return "Hosting '" + code + "' \u2014 " + occupancy;
}

bool waitStatus(const StreamEngine& engine, const std::string& wanted, std::chrono::milliseconds timeout = 15s)
{
    return waitUntil([&] { return engine.getStatusText().toStdString() == wanted; }, timeout);
}

// Waits until the output carries sound nearly all the time: the stream has started playing
// and its buffer has settled.
bool waitSound(HostAudio& audio, double expectedRms)
{
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline)
        if (test::measureOutput(audio.record(300ms), audio.rate(), expectedRms).soundingShare >= 0.9)
            return true;
    return false;
}

// A second of output holds the other end's tone, left and right apart, at `rms`.
void expectTone(HostAudio& audio, double leftHz, double rightHz, double rms)
{
    ASSERT_TRUE(waitSound(audio, rms)) << "no steady sound at " << audio.rate() << " Hz";
    const auto m = test::measureOutput(audio.record(1000ms), audio.rate(), rms);
    // A test thread on a busy machine is no real-time thread: a dropout may happen.
    EXPECT_GE(m.soundingShare, 0.75);
    const double hz[2] = {leftHz, rightHz};
    for (int c = 0; c < 2; ++c)
    {
        // Opus keeps a steady sine's level within a few per cent.
        EXPECT_NEAR(m.rms[c], rms, 0.1 * rms) << "channel " << c;
        EXPECT_NEAR(m.hz[c], hz[c], 0.03 * hz[c]) << "channel " << c;
    }
}

double peakOf(const std::vector<float>& samples)
{
    float peak = 0.0f;
    for (const float s : samples)
        peak = std::max(peak, std::abs(s));
    return peak;
}

void writeFile(const fs::path& path, std::size_t size, unsigned seed)
{
    std::ofstream out(path, std::ios::binary);
    for (std::size_t i = 0; i < size; ++i)
        out.put(static_cast<char>((i * 131 + seed * 7 + i / 977) & 0xff));
}

std::string contentsOf(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::optional<Update> waitTransfer(StreamEngine& engine, const std::function<bool(const Update&)>& match,
                                   std::chrono::milliseconds timeout = 20s)
{
    std::optional<Update> found;
    waitUntil(
        [&] {
            for (const auto& update : engine.getTransfers())
                if (match(update))
                    found = update;
            return found.has_value();
        },
        timeout);
    return found;
}

std::function<bool(const Update&)> transferIs(const std::string& name, bool incoming, TransferStatus status)
{
    return [=](const Update& u) { return u.name == name && u.incoming == incoming && u.status == status; };
}

// Sends a file from one engine to the other, which accepts it when it asks for approval; the
// transfer id once the file lies whole in `downloads` and both ends say done, else 0.
std::uint32_t deliver(StreamEngine& from, StreamEngine& to, const fs::path& file, const fs::path& downloads,
                      bool approve)
{
    const std::string name = file.filename().string();
    const auto id = from.sendFile(juce::String(file.string()));
    if (id == 0)
        return 0;
    if (approve)
    {
        const auto waiting = waitTransfer(to, transferIs(name, true, TransferStatus::waiting));
        if (!waiting)
            return 0;
        EXPECT_EQ(waiting->transferId, id);
        EXPECT_FALSE(fs::exists(downloads / name)) << "before approval";
        to.getFileTransfer().accept(waiting->transferId);
    }
    const auto arrived = waitTransfer(to, transferIs(name, true, TransferStatus::done));
    if (!arrived || !waitTransfer(from, transferIs(name, false, TransferStatus::done)))
        return 0;
    EXPECT_EQ(fs::path(arrived->path), downloads / name);
    EXPECT_EQ(contentsOf(downloads / name), contentsOf(file));
    return id;
}

class EngineRoom : public test::RoomServerSuite
{
protected:
    ConnectSettings settingsFor(const std::string& name) const
    {
        ConnectSettings s;
        s.serverUrl = server->url();
        s.streamName = name;
        s.hostName = "Test Host";
        s.listenEnabled = true;
        return s;
    }

    // Creates a room; its code, or empty when hosting did not begin.
    static std::string host(StreamEngine& engine, ConnectSettings s)
    {
        s.createRoom = true;
        engine.connect(s);
        if (!waitUntil([&] { return engine.isConnected(); }, 15s))
            return {};
        return engine.getRoomCode().toStdString();
    }

    static bool join(StreamEngine& engine, const std::string& code, ConnectSettings s)
    {
        s.createRoom = false;
        s.roomCode = code;
        engine.connect(s);
        return waitUntil([&] { return engine.isConnected(); }, 20s);
    }

    static bool waitStreams(const StreamEngine& engine, int count)
    {
        return waitUntil([&] { return engine.getActiveStreamCount() == count; }, 20s);
    }

    // Hana hosts, Ana joins, each hearing the other.
    void gather(StreamEngine& hana, ConnectSettings hanaSettings, StreamEngine& ana, ConnectSettings anaSettings)
    {
        code = host(hana, hanaSettings);
        ASSERT_FALSE(code.empty()) << hana.getStatusText();
        ASSERT_TRUE(join(ana, code, anaSettings)) << ana.getStatusText();
        ASSERT_TRUE(waitStreams(hana, 1));
        ASSERT_TRUE(waitStreams(ana, 1));
    }

    std::string code;
};

struct LevelCase
{
    const char* name;
    LatencyMode mode;
    double rate;
    int block;
    int frameSamples;
};

void PrintTo(const LevelCase& c, std::ostream* out)
{
    *out << c.name;
}

class EngineLevels : public EngineRoom, public ::testing::WithParamInterface<LevelCase>
{
};

// Each end's tone comes out of the other's mixer at that end's listen volume, left and right
// kept apart, whatever the latency mode and the host rate (the sender and the receive slot
// resample at 44.1 kHz).
TEST_P(EngineLevels, ToneComesOutOfTheOtherEndAtTheListenVolume)
{
    const auto& c = GetParam();
    StreamEngine hana;
    StreamEngine ana;
    HostAudio hanaAudio(hana, c.rate, c.block, {440.0, 660.0, toneAmplitude});
    HostAudio anaAudio(ana, c.rate, c.block, {550.0, 770.0, toneAmplitude});
    auto hanaSettings = settingsFor("Hana's mix");
    hanaSettings.streamMode = static_cast<int>(c.mode);
    hanaSettings.listenVolume = 0.8f;
    auto anaSettings = settingsFor("Ana's mix");
    anaSettings.streamMode = static_cast<int>(c.mode);
    anaSettings.listenVolume = 0.5f;
    ASSERT_NO_FATAL_FAILURE(gather(hana, hanaSettings, ana, anaSettings));
    EXPECT_EQ(hana.getFrameSize(), c.frameSamples);
    EXPECT_EQ(ana.getFrameSize(), c.frameSamples);
    EXPECT_EQ(hana.getIncomingStreamNames(), "Ana's mix");
    EXPECT_EQ(ana.getIncomingStreamNames(), "Hana's mix");

    {
        SCOPED_TRACE("Ana hears Hana");
        expectTone(anaAudio, 440.0, 660.0, 0.5 * toneRms);
    }
    {
        SCOPED_TRACE("Hana hears Ana");
        expectTone(hanaAudio, 550.0, 770.0, 0.8 * toneRms);
    }
    // Only a stream sent in a low-latency mode gets an adaptive buffer, whose figures show.
    const bool adaptive = latencyPresetFor(static_cast<int>(c.mode)).adaptive;
    EXPECT_EQ(ana.getReceiveStats().targetMs > 0.0f, adaptive);
    EXPECT_EQ(hana.getReceiveStats().targetMs > 0.0f, adaptive);
    // The send meter shows the input's peak.
    EXPECT_NEAR(hana.getInputLevel(0), toneAmplitude, 0.05);
    EXPECT_NEAR(hana.getInputLevel(1), toneAmplitude, 0.05);
}

INSTANTIATE_TEST_SUITE_P(ModesAndRates, EngineLevels,
                         ::testing::Values(LevelCase{"compatible48k", LatencyMode::compatible, 48000.0, 512, 960},
                                           LevelCase{"compatible44k", LatencyMode::compatible, 44100.0, 512, 960},
                                           LevelCase{"lowLatency48k", LatencyMode::lowLatency, 48000.0, 256, 480},
                                           LevelCase{"lowLatency44k", LatencyMode::lowLatency, 44100.0, 256, 480},
                                           LevelCase{"ultraLow48k", LatencyMode::ultraLow, 48000.0, 128, 240},
                                           LevelCase{"ultraLow44k", LatencyMode::ultraLow, 44100.0, 128, 240},
                                           // A mode number the presets do not know is the compatible mode.
                                           LevelCase{"unknownMode48k", static_cast<LatencyMode>(7), 48000.0, 512, 960}),
                         [](const auto& info) { return std::string(info.param.name); });

// The host changes its rate while connected: both ends re-prepare and the tone keeps its
// pitch and level either way.
TEST_F(EngineRoom, HostRateChangesWhileConnected)
{
    StreamEngine hana;
    StreamEngine ana;
    std::optional<HostAudio> hanaAudio;
    std::optional<HostAudio> anaAudio;
    hanaAudio.emplace(hana, 48000.0, 480, HostAudio::Tone{440.0, 660.0, toneAmplitude});
    anaAudio.emplace(ana, 48000.0, 480, HostAudio::Tone{550.0, 770.0, toneAmplitude});
    ASSERT_NO_FATAL_FAILURE(gather(hana, settingsFor("Hana's mix"), ana, settingsFor("Ana's mix")));
    ASSERT_TRUE(waitSound(*anaAudio, toneRms));

    hanaAudio.reset();
    hanaAudio.emplace(hana, 44100.0, 441, HostAudio::Tone{440.0, 660.0, toneAmplitude});
    {
        SCOPED_TRACE("sender at 44.1 kHz");
        expectTone(*anaAudio, 440.0, 660.0, toneRms);
    }
    anaAudio.reset();
    anaAudio.emplace(ana, 44100.0, 441, HostAudio::Tone{550.0, 770.0, toneAmplitude});
    {
        SCOPED_TRACE("receiver at 44.1 kHz");
        expectTone(*anaAudio, 440.0, 660.0, toneRms);
    }
    hanaAudio.reset();
    hanaAudio.emplace(hana, 48000.0, 480, HostAudio::Tone{440.0, 660.0, toneAmplitude});
    {
        SCOPED_TRACE("sender back at 48 kHz");
        expectTone(*anaAudio, 440.0, 660.0, toneRms);
        EXPECT_EQ(ana.getActiveStreamCount(), 1);
    }
}

// Listening off frees the slots and silences the output at once, and the other end stops
// calling; on again brings the stream back. Ana's own stream to Hana goes on throughout.
TEST_F(EngineRoom, ListeningOffSilencesAndFreesTheSlots)
{
    StreamEngine hana;
    StreamEngine ana;
    HostAudio hanaAudio(hana, 48000.0, 512, {440.0, 660.0, toneAmplitude});
    HostAudio anaAudio(ana, 48000.0, 512, {550.0, 770.0, toneAmplitude});
    ASSERT_NO_FATAL_FAILURE(gather(hana, settingsFor("Hana's mix"), ana, settingsFor("Ana's mix")));
    ASSERT_TRUE(waitSound(anaAudio, toneRms));
    ASSERT_TRUE(waitUntil([&] { return hana.getListenerCount() == 1; }));

    ana.setListenEnabled(false);
    EXPECT_FALSE(ana.isListenEnabled());
    EXPECT_EQ(ana.getActiveStreamCount(), 0);
    EXPECT_EQ(ana.getIncomingStreamNames(), "");
    // A block mixed just before the switch may still be on its way to the recording.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(peakOf(anaAudio.record(300ms)), 0.0);
    EXPECT_TRUE(waitUntil([&] { return hana.getListenerCount() == 0; }, 15s));
    EXPECT_EQ(ana.getActiveStreamCount(), 0);
    EXPECT_TRUE(waitSound(hanaAudio, toneRms));

    ana.setListenEnabled(true);
    EXPECT_TRUE(waitUntil([&] { return hana.getListenerCount() == 1; }, 15s));
    ASSERT_TRUE(waitStreams(ana, 1));
    EXPECT_EQ(ana.getIncomingStreamNames(), "Hana's mix");
    expectTone(anaAudio, 440.0, 660.0, toneRms);

    // The volume applies from the next block on.
    ana.setListenVolume(1.25f);
    expectTone(anaAudio, 440.0, 660.0, 1.25 * toneRms);
    ana.setListenVolume(1.0f);

    // The host stops listening: its slot is freed and Ana hangs up on it.
    hana.setListenEnabled(false);
    EXPECT_EQ(hana.getActiveStreamCount(), 0);
    EXPECT_TRUE(waitUntil([&] { return ana.getListenerCount() == 0; }, 15s));
    EXPECT_EQ(peakOf(hanaAudio.record(200ms)), 0.0);
    hana.setListenEnabled(true);
    EXPECT_TRUE(waitUntil([&] { return ana.getListenerCount() == 1; }, 15s));
    ASSERT_TRUE(waitStreams(hana, 1));
    expectTone(hanaAudio, 550.0, 770.0, toneRms);

    // Hana mutes: her stream goes on, carrying silence.
    hana.setSendMuted(true);
    EXPECT_TRUE(waitUntil([&] { return peakOf(anaAudio.record(200ms)) < 0.01; }, 5s));
    EXPECT_EQ(ana.getActiveStreamCount(), 1);
    hana.setSendMuted(false);
    expectTone(anaAudio, 440.0, 660.0, toneRms);
}

// Files both ways: refused unless a regular file while connected, landing in the download
// folder with the receiver's approval or without it, and listed in the order each began.
TEST_F(EngineRoom, FilesLandInTheDownloadFolder)
{
    StreamEngine hana;
    StreamEngine ana;
    TempDir hanaDownloads;
    TempDir anaDownloads;
    TempDir source;
    hana.setDownloadDirectory(hanaDownloads.path().string());
    ana.setDownloadDirectory(anaDownloads.path().string());
    EXPECT_EQ(ana.getDownloadDirectory().toStdString(), anaDownloads.path().string());

    const fs::path notes = source.path() / "notes.txt";
    const fs::path reply = source.path() / "reply.bin";
    const fs::path second = source.path() / "second.txt";
    writeFile(notes, 200000, 1);
    writeFile(reply, 70000, 2);
    writeFile(second, 1000, 3);
    const fs::path folder = source.path() / "folder";
    fs::create_directory(folder);
    const fs::path fifo = source.path() / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    // Not connected: nothing is sent, however good the file.
    EXPECT_EQ(hana.sendFile(juce::String(notes.string())), 0u);

    auto hanaSettings = settingsFor("Hana's mix");
    hanaSettings.requireApproval = false;
    auto anaSettings = settingsFor("Ana's mix");
    ASSERT_TRUE(anaSettings.requireApproval);
    code = host(hana, hanaSettings);
    ASSERT_FALSE(code.empty()) << hana.getStatusText();
    ASSERT_TRUE(join(ana, code, anaSettings)) << ana.getStatusText();
    ASSERT_TRUE(waitStatus(hana, hostingText(code, "1 in room")));

    for (const auto& refused : {std::string(), folder.string(), fifo.string(), (source.path() / "missing").string()})
        EXPECT_EQ(hana.sendFile(juce::String(refused)), 0u) << refused;
    EXPECT_TRUE(hana.getTransfers().empty());

    // Ana approves what arrives, Hana takes files without asking.
    const auto notesId = deliver(hana, ana, notes, anaDownloads.path(), true);
    ASSERT_NE(notesId, 0u);
    const auto replyId = deliver(ana, hana, reply, hanaDownloads.path(), false);
    ASSERT_NE(replyId, 0u);
    const auto secondId = deliver(hana, ana, second, anaDownloads.path(), true);
    ASSERT_NE(secondId, 0u);

    // Each list in the order its transfers were first reported, each once, with its latest report.
    const auto listed = [](StreamEngine& engine) {
        std::vector<std::pair<std::string, bool>> names;
        for (const auto& u : engine.getTransfers())
        {
            EXPECT_EQ(u.status, TransferStatus::done) << u.name;
            names.emplace_back(u.name, u.incoming);
        }
        return names;
    };
    using Listed = std::vector<std::pair<std::string, bool>>;
    EXPECT_EQ(listed(hana), (Listed{{"notes.txt", false}, {"reply.bin", true}, {"second.txt", false}}));
    EXPECT_EQ(listed(ana), (Listed{{"notes.txt", true}, {"reply.bin", false}, {"second.txt", true}}));
    EXPECT_EQ(hana.getTransfers()[0].transferId, notesId);
    EXPECT_EQ(hana.getTransfers()[1].transferId, replyId);
    EXPECT_EQ(hana.getTransfers()[2].transferId, secondId);

    // A disconnect cancels what is still being sent; the lists outlive the connection.
    const fs::path big = source.path() / "big.bin";
    writeFile(big, 16 * 1024 * 1024, 4);
    const auto bigId = hana.sendFile(juce::String(big.string()));
    ASSERT_NE(bigId, 0u);
    ASSERT_TRUE(waitTransfer(hana, [&](const Update& u) { return u.transferId == bigId; }));
    hana.disconnect();
    ana.disconnect();
    const auto after = hana.getTransfers();
    ASSERT_EQ(after.size(), 4u);
    EXPECT_EQ(after[0].name, "notes.txt");
    EXPECT_EQ(after[3].transferId, bigId);
    EXPECT_EQ(after[3].status, TransferStatus::cancelled);
    EXPECT_LT(after[3].bytes, after[3].size);
    EXPECT_GE(ana.getTransfers().size(), 3u);
}

// A capture on each side: the input, the sent frames before and after Opus, and the stream
// received; a disconnect ends it with what it holds.
TEST_F(EngineRoom, CaptureOfBothSides)
{
    StreamEngine hana;
    StreamEngine ana;
    HostAudio hanaAudio(hana, 48000.0, 512, {440.0, 660.0, toneAmplitude});
    HostAudio anaAudio(ana, 44100.0, 512, {550.0, 770.0, toneAmplitude});
    EXPECT_TRUE(hana.getCaptureResult().tracks.empty());
    ASSERT_NO_FATAL_FAILURE(gather(hana, settingsFor("Hana's mix"), ana, settingsFor("Ana's mix")));
    ASSERT_TRUE(waitSound(hanaAudio, toneRms));
    ASSERT_TRUE(waitSound(anaAudio, toneRms));

    hana.startCapture();
    ana.startCapture();
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(hana.isCaptureComplete());
    EXPECT_FALSE(ana.isCaptureComplete());

    const auto expectTracks = [](const CaptureResult& result, int inputRate, const std::string& received) {
        std::vector<std::pair<std::string, int>> tracks;
        for (const auto& t : result.tracks)
        {
            tracks.emplace_back(t.name.toStdString(), t.sampleRate);
            EXPECT_EQ(t.channels, 2);
            const double seconds = static_cast<double>(t.samples.size()) / 2.0 / t.sampleRate;
            EXPECT_GT(seconds, 0.5) << t.name;
            EXPECT_LT(seconds, 15.0) << t.name;
            EXPECT_GT(peakOf(t.samples), 0.2) << t.name;
        }
        using Tracks = std::vector<std::pair<std::string, int>>;
        EXPECT_EQ(tracks, (Tracks{{"input-daw", inputRate}, {"sent-48k", 48000}, {"codec-out-48k", 48000},
                                  {received, 48000}}));
        EXPECT_TRUE(result.hasSentAudio);
    };
    const auto hanaResult = hana.getCaptureResult();
    expectTracks(hanaResult, 48000, "received-Anasmix-0");
    const auto anaResult = ana.getCaptureResult();
    expectTracks(anaResult, 44100, "received-Hanasmix-0");

    const std::string report = hanaResult.report.toStdString();
    const auto preset = latencyPresetFor(0);
    EXPECT_EQ(report.rfind("=== Lumbrane Veltor capture ===\nmode: compatible  frame: 20 ms  complexity: "
                               + std::to_string(preset.complexity) + "\nbitrate (configured): 256000 bps\n",
                           0),
              0u)
        << report;
    std::smatch measured;
    ASSERT_TRUE(std::regex_search(report, measured,
                                  std::regex("bitrate \\(effective, measured\\): ([0-9]+\\.[0-9]) kbps over ([0-9]+) frames\n")))
        << report;
    EXPECT_GT(std::stod(measured[1]), 32.0);
    EXPECT_LT(std::stod(measured[1]), 400.0);
    EXPECT_GE(std::stoi(measured[2]), 50);
    EXPECT_NE(report.find("DAW rate: 48000 Hz\nwindows (48 kHz float WAV): input-daw, sent-48k, codec-out-48k + received\n"
                          "  received 'Ana's mix': "),
              std::string::npos)
        << report;
    EXPECT_NE(report.find(" s, underruns "), std::string::npos);
    EXPECT_EQ(report.substr(report.size() - 32), "===============================\n");
    EXPECT_NE(anaResult.report.toStdString().find("DAW rate: 44100 Hz\n"), std::string::npos);

    // Ana disconnects mid-capture: hers is complete with what it has, her received track keeps
    // its audio under a name of its own now that the stream is gone.
    ana.disconnect();
    EXPECT_TRUE(ana.isCaptureComplete());
    const auto cut = ana.getCaptureResult();
    ASSERT_EQ(cut.tracks.size(), 4u);
    EXPECT_EQ(cut.tracks[3].name, "received-stream-0");
    EXPECT_GE(cut.tracks[1].samples.size(), anaResult.tracks[1].samples.size());
    EXPECT_NE(cut.report.toStdString().find("  received '': "), std::string::npos) << cut.report;
    const auto again = ana.getCaptureResult();
    EXPECT_EQ(again.tracks[1].samples, cut.tracks[1].samples);
    // Hana's capture runs on; her disconnect ends it too.
    EXPECT_FALSE(hana.isCaptureComplete());
    hana.disconnect();
    EXPECT_TRUE(hana.isCaptureComplete());
    EXPECT_EQ(hana.getCaptureResult().tracks.size(), 4u);
}

// A muted sender still sends, and its capture says so: silence before and after Opus, packets
// counted, while the input it does not send is captured as it came.
TEST_F(EngineRoom, CaptureWhileMuted)
{
    StreamEngine hana;
    StreamEngine ana;
    HostAudio hanaAudio(hana, 48000.0, 512, {440.0, 660.0, toneAmplitude});
    HostAudio anaAudio(ana, 48000.0, 512, {550.0, 770.0, toneAmplitude});
    auto muted = settingsFor("Hana's mix");
    muted.sendMuted = true;
    ASSERT_NO_FATAL_FAILURE(gather(hana, muted, ana, settingsFor("Ana's mix")));
    EXPECT_TRUE(hana.isSendMuted());
    ASSERT_TRUE(waitSound(hanaAudio, toneRms));

    hana.startCapture();
    ana.startCapture();
    std::this_thread::sleep_for(1000ms);
    const auto result = hana.getCaptureResult();
    ASSERT_EQ(result.tracks.size(), 4u);
    EXPECT_GT(peakOf(result.tracks[0].samples), 0.4);
    EXPECT_EQ(peakOf(result.tracks[1].samples), 0.0);
    EXPECT_LT(peakOf(result.tracks[2].samples), 0.01);
    EXPECT_TRUE(result.hasSentAudio);
    std::smatch measured;
    const std::string report = result.report.toStdString();
    ASSERT_TRUE(std::regex_search(report, measured, std::regex("measured\\): ([0-9.]+) kbps over ([0-9]+) frames")));
    EXPECT_GT(std::stod(measured[1]), 0.0);
    EXPECT_GE(std::stoi(measured[2]), 25);

    // What Ana receives from her is silence too, and it keeps coming.
    const auto heard = ana.getCaptureResult();
    ASSERT_EQ(heard.tracks.size(), 4u);
    EXPECT_EQ(heard.tracks[3].name, "received-Hanasmix-0");
    EXPECT_GT(heard.tracks[3].samples.size(), 2u * 24000u);
    EXPECT_LT(peakOf(heard.tracks[3].samples), 0.01);
    EXPECT_LT(peakOf(anaAudio.record(300ms)), 0.01);
}

// The status line as a user reads it while creating, joining and failing to join.
TEST_F(EngineRoom, StatusTextsOfCreateJoinAndFailure)
{
    StreamEngine hana;
    StreamEngine ana;
    EXPECT_EQ(hana.getStatusText(), "Not connected");
    EXPECT_FALSE(hana.isConnected());

    auto s = settingsFor("Hana's mix");
    s.createRoom = true;
    hana.connect(s);
    const auto first = hana.getStatusText().toStdString();
    EXPECT_TRUE(first == "Contacting signaling server" || first.rfind("Hosting '", 0) == 0) << first;
    ASSERT_TRUE(waitUntil([&] { return hana.isConnected(); }, 15s)) << hana.getStatusText();
    code = hana.getRoomCode().toStdString();
    // The room's state changes just before its status line does.
    EXPECT_TRUE(waitStatus(hana, hostingText(code, "waiting for peers"), 2s)) << hana.getStatusText();

    ASSERT_TRUE(join(ana, code, settingsFor("Ana's mix")));
    EXPECT_TRUE(waitStatus(ana, "Connected to room", 2s)) << ana.getStatusText();
    EXPECT_TRUE(waitStatus(hana, hostingText(code, "1 in room")));
    ana.disconnect();
    EXPECT_EQ(ana.getStatusText(), "Not connected");
    EXPECT_FALSE(ana.isConnected());
    EXPECT_TRUE(waitStatus(hana, hostingText(code, "waiting for peers")));

    // The host goes away under a member.
    ASSERT_TRUE(join(ana, code, settingsFor("Ana's mix")));
    hana.disconnect();
    EXPECT_EQ(hana.getStatusText(), "Not connected");
    EXPECT_TRUE(waitStatus(ana, "Lost connection to room host", 20s)) << ana.getStatusText();
    EXPECT_FALSE(ana.isConnected());
    EXPECT_TRUE(ana.getPeers().empty());

    // A code nobody hosts here.
    const std::string nobody = "t" + randomId(6) + "-nobody-here";
    auto lost = settingsFor("Ana's mix");
    lost.roomCode = nobody;
    ana.connect(lost);
    EXPECT_TRUE(waitStatus(ana, "No room '" + nobody + "' on this server", 20s)) << ana.getStatusText();
    EXPECT_FALSE(ana.isConnected());
    EXPECT_TRUE(ana.getPeers().empty());

    // No server where the settings say.
    auto nowhere = settingsFor("Ana's mix");
    nowhere.roomCode = code;
    nowhere.serverUrl = "ws://127.0.0.1:1/peerjs";
    ana.connect(nowhere);
    EXPECT_TRUE(waitUntil([&] { return ana.getStatusText().startsWith("Signaling error: "); }, 10s))
        << ana.getStatusText();
    EXPECT_FALSE(ana.isConnected());
    ana.disconnect();
    EXPECT_EQ(ana.getStatusText(), "Not connected");
    ana.disconnect();
    EXPECT_EQ(ana.getStatusText(), "Not connected");
}

// Who is in the room and under which code, as each side's engine reports it; a member
// without a display name goes by the host application's name.
TEST_F(EngineRoom, PeersAndRoomCode)
{
    StreamEngine hana;
    StreamEngine ana;
    StreamEngine ben;
    HostAudio hanaAudio(hana, 48000.0, 512, {440.0, 660.0, toneAmplitude});
    HostAudio anaAudio(ana, 48000.0, 512, {550.0, 770.0, toneAmplitude});
    HostAudio benAudio(ben, 48000.0, 512, {330.0, 495.0, toneAmplitude});
    EXPECT_TRUE(hana.getPeers().empty());
    EXPECT_TRUE(hana.getRoomCode().isEmpty());

    code = host(hana, settingsFor("Hana's mix"));
    ASSERT_FALSE(code.empty()) << hana.getStatusText();
    EXPECT_TRUE(std::regex_match(code, std::regex("[a-z]+-[a-z]+-[a-z]+"))) << code;
    EXPECT_EQ(hana.getPeers(), (std::vector<PresenceEntry>{{"Hana's mix", PresenceRole::host, true, true}}));

    auto anaSettings = settingsFor("");
    anaSettings.hostName = "Reaper";
    anaSettings.listenEnabled = false;
    auto benSettings = settingsFor("");
    benSettings.hostName = "";
    ASSERT_TRUE(join(ana, code, anaSettings)) << ana.getStatusText();
    ASSERT_TRUE(join(ben, code, benSettings)) << ben.getStatusText();
    EXPECT_TRUE(ana.getRoomCode().isEmpty());
    EXPECT_TRUE(ben.getRoomCode().isEmpty());

    const std::vector<PresenceEntry> hanaSees{{"Hana's mix", PresenceRole::host, true, true},
                                              {"DAW \u00b7 Reaper", PresenceRole::plugin, false, false},
                                              {"DAW \u00b7 Unknown", PresenceRole::plugin, true, false}};
    const auto sorted = [](std::vector<PresenceEntry> entries) {
        std::sort(entries.begin(), entries.end(),
                  [](const PresenceEntry& a, const PresenceEntry& b) { return a.name < b.name; });
        return entries;
    };
    EXPECT_TRUE(waitUntil([&] { return sorted(hana.getPeers()) == sorted(hanaSees); }, 15s));
    const auto names = [](const std::vector<PresenceEntry>& entries) {
        std::vector<std::string> out;
        for (const auto& e : entries)
            out.push_back(e.name + (e.isSelf ? " (self)" : ""));
        std::sort(out.begin(), out.end());
        return out;
    };
    const std::vector<std::string> anaSees{"DAW \u00b7 Reaper (self)", "DAW \u00b7 Unknown", "Hana's mix"};
    EXPECT_TRUE(waitUntil([&] { return names(ana.getPeers()) == anaSees; }, 15s));
    // Of the members only Ben listens, so only he is called; he hears Hana and Ana.
    EXPECT_TRUE(waitUntil([&] { return hana.getListenerCount() == 1; }));
    EXPECT_TRUE(waitStreams(ben, 2));
    EXPECT_TRUE(waitStreams(hana, 2));
    EXPECT_EQ(ana.getActiveStreamCount(), 0);
    // Ben's two streams add up in his output: two tones of unlike pitch, each at full volume.
    ASSERT_TRUE(waitSound(benAudio, std::sqrt(2.0) * toneRms));
    const auto both = test::measureOutput(benAudio.record(1000ms), 48000.0, std::sqrt(2.0) * toneRms);
    for (int c = 0; c < 2; ++c)
        EXPECT_NEAR(both.rms[c], std::sqrt(2.0) * toneRms, 0.1 * toneRms) << "channel " << c;

    ben.disconnect();
    EXPECT_TRUE(ben.getPeers().empty());
    EXPECT_TRUE(waitUntil([&] { return hana.getPeers().size() == 2; }, 15s));
}

// Connecting anew while in a room leaves that room first: its host sees the member go, or its
// member loses its host.
TEST_F(EngineRoom, ConnectingWhileConnectedLeavesTheOldRoom)
{
    StreamEngine hana;
    StreamEngine ana;
    HostAudio hanaAudio(hana, 48000.0, 512, {440.0, 660.0, toneAmplitude});
    HostAudio anaAudio(ana, 48000.0, 512, {550.0, 770.0, toneAmplitude});
    const size_t beforeJoin = server->mark();
    ASSERT_NO_FATAL_FAILURE(gather(hana, settingsFor("Hana's mix"), ana, settingsFor("Ana's mix")));
    const auto registered = server->waitForEvent(
        [](const json& e) {
            return e.value("event", "") == "connect" && e.value("id", "").rfind("lmveltor-", 0) == 0;
        },
        5s, beforeJoin);
    ASSERT_TRUE(registered);
    const std::string oldId = registered->data["id"];

    auto again = settingsFor("Ana's mix");
    again.createRoom = true;
    ana.connect(again);
    EXPECT_EQ(ana.getRoomClient().status.load(), static_cast<int>(RoomClient::Status::idle));
    ASSERT_TRUE(waitUntil([&] { return ana.isConnected(); }, 15s)) << ana.getStatusText();
    const std::string newCode = ana.getRoomCode().toStdString();
    EXPECT_NE(newCode, code);
    EXPECT_TRUE(waitStatus(ana, hostingText(newCode, "waiting for peers"), 2s)) << ana.getStatusText();
    EXPECT_TRUE(ana.getPeers().size() == 1);
    EXPECT_EQ(ana.getActiveStreamCount(), 0);

    EXPECT_TRUE(waitStatus(hana, hostingText(code, "waiting for peers")));
    EXPECT_TRUE(waitUntil([&] { return hana.getPeers().size() == 1; }, 15s));
    EXPECT_TRUE(waitStreams(hana, 0));
    // The old registration is gone from the server too.
    EXPECT_TRUE(server->waitForEvent(test::PeerServerProcess::isEvent("close", oldId), 10s, beforeJoin));
    // Nothing of Ana reaches Hana any more.
    EXPECT_TRUE(waitUntil([&] { return peakOf(hanaAudio.record(200ms)) == 0.0; }, 5s));

    // A host that joins elsewhere leaves its own room: its member loses the host.
    StreamEngine ben;
    ASSERT_TRUE(join(ben, code, settingsFor("Ben's mix"))) << ben.getStatusText();
    ASSERT_TRUE(join(hana, newCode, settingsFor("Hana's mix"))) << hana.getStatusText();
    EXPECT_TRUE(hana.getRoomCode().isEmpty());
    EXPECT_TRUE(waitStatus(ben, "Lost connection to room host", 20s)) << ben.getStatusText();
    EXPECT_TRUE(waitStatus(ana, hostingText(newCode, "1 in room")));
    ASSERT_TRUE(waitStreams(ana, 1));
    expectTone(anaAudio, 440.0, 660.0, toneRms);
}

// A browser member's tone reaches a receive slot of ours and our mixer's output.
TEST_F(EngineRoom, BrowserMembersAudioReachesASlot)
{
    StreamEngine hana;
    HostAudio hanaAudio(hana, 48000.0, 512, {440.0, 660.0, toneAmplitude});
    code = host(hana, settingsFor("Hana's mix"));
    ASSERT_FALSE(code.empty()) << hana.getStatusText();

    test::BrowserPeer browser;
    browser.call("createPeer", {"bro", "browser-" + randomId(10), {{"port", server->port()}}});
    browser.call("roomJoin", {"bro", "bro-host", "lumbrane-" + code,
                              {{"nickname", "Bro"}, {"streamName", "Bro's voice"}, {"freq", 330}}});
    ASSERT_TRUE(waitStreams(hana, 1));
    EXPECT_EQ(hana.getIncomingStreamNames(), "Bro's voice");
    ASSERT_TRUE(waitSound(hanaAudio, 0.2));
    const auto m = test::measureOutput(hanaAudio.record(1000ms), 48000.0, 0.2);
    for (int c = 0; c < 2; ++c)
    {
        EXPECT_NEAR(m.hz[c], 330.0, 10.0) << "channel " << c;
        // A browser's gain and Opus leave the half-scale tone somewhere in this range.
        EXPECT_GT(m.rms[c], 0.1) << "channel " << c;
        EXPECT_LT(m.rms[c], 0.6) << "channel " << c;
    }
    EXPECT_TRUE(waitUntil([&] {
        const auto peers = hana.getPeers();
        return std::find(peers.begin(), peers.end(), PresenceEntry{"Bro", PresenceRole::browser, true, false})
               != peers.end();
    }));

    browser.call("roomLeave", {"bro"});
    EXPECT_TRUE(waitStreams(hana, 0));
    browser.call("destroyPeer", {"bro"});
}

}  // namespace
}  // namespace lumbrane
