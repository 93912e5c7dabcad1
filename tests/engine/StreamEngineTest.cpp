#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "engine/StreamEngine.h"
#include "support/TempDir.h"

namespace lumbrane {
namespace {

namespace fs = std::filesystem;

TEST(StreamEngine, IdleEngine)
{
    StreamEngine engine;
    EXPECT_EQ(engine.getStatusText(), "Not connected");
    EXPECT_FALSE(engine.isConnected());
    EXPECT_TRUE(engine.getRoomCode().isEmpty());
    EXPECT_TRUE(engine.getPeers().empty());
    EXPECT_TRUE(engine.getTransfers().empty());
    EXPECT_TRUE(engine.getFileTransfer().requireApproval.load());
    engine.disconnect();
    EXPECT_EQ(engine.getStatusText(), "Not connected");
    engine.startCapture();
    EXPECT_FALSE(engine.isCaptureComplete());
}

TEST(StreamEngine, ValuesFromOutsideAreRangeChecked)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct VolumeCase
    {
        float given;
        float kept;
    };
    for (const auto& c : {VolumeCase{0.7f, 0.7f}, VolumeCase{nan, 1.0f}, VolumeCase{inf, 1.0f}, VolumeCase{-inf, 1.0f},
                          VolumeCase{-0.5f, 0.0f}, VolumeCase{1e30f, 1.5f}, VolumeCase{1.5f, 1.5f}})
        EXPECT_EQ(StreamEngine::sanitiseListenVolume(c.given), c.kept) << c.given;

    struct IntCase
    {
        int given;
        int kept;
    };
    for (const auto& c : {IntCase{0, 0}, IntCase{60, 60}, IntCase{-5, 0}, IntCase{1000000, 200},
                          IntCase{std::numeric_limits<int>::min(), 0}})
        EXPECT_EQ(StreamEngine::sanitiseJitterTargetMs(c.given), c.kept) << c.given;
    for (const auto& c : {IntCase{256000, 256000}, IntCase{96000, 96000}, IntCase{320000, 320000}, IntCase{0, 96000},
                          IntCase{-1, 96000}, IntCase{std::numeric_limits<int>::max(), 320000}})
        EXPECT_EQ(StreamEngine::sanitiseBitrate(c.given), c.kept) << c.given;

    StreamEngine engine;
    engine.setListenVolume(nan);
    EXPECT_EQ(engine.getListenVolume(), 1.0f);
    engine.setJitterTargetMs(-3);
    EXPECT_EQ(engine.getJitterTargetMs(), 0);
}

TEST(StreamEngine, MeterTakesBlockPeaksAndDecaysPerBlock)
{
    StreamEngine engine;
    engine.prepare(48000, 256);
    std::vector<float> left(256, 0.0f), right(256, 0.0f);
    left[10] = -0.5f;
    right[20] = 0.25f;
    const float* stereo[] = {left.data(), right.data()};
    engine.pushInput(stereo, 2, 256);
    EXPECT_FLOAT_EQ(engine.getInputLevel(0), 0.5f);
    EXPECT_FLOAT_EQ(engine.getInputLevel(1), 0.25f);

    std::vector<float> silence(256, 0.0f);
    const float* quiet[] = {silence.data(), silence.data()};
    for (int i = 0; i < 31; ++i)
        engine.pushInput(quiet, 2, 256);
    EXPECT_LT(engine.getInputLevel(0), 0.005f);

    // A mono input is measured, and sent, as two equal channels.
    const float* mono[] = {left.data()};
    engine.pushInput(mono, 1, 256);
    EXPECT_FLOAT_EQ(engine.getInputLevel(1), 0.5f);
}

TEST(StreamEngine, BlockLongerThanPreparedIsTakenWhole)
{
    StreamEngine engine;
    engine.prepare(48000, 128);
    std::vector<float> block(1000, 0.0f);
    block[900] = 0.75f;
    const float* channels[] = {block.data(), block.data()};
    engine.pushInput(channels, 2, 1000);
    EXPECT_FLOAT_EQ(engine.getInputLevel(0), 0.75f);
}

TEST(StreamEngine, NothingIsTakenBeforePrepare)
{
    StreamEngine engine;
    std::vector<float> block(64, 0.5f);
    const float* channels[] = {block.data()};
    engine.pushInput(channels, 1, 64);
    EXPECT_EQ(engine.getInputLevel(0), 0.0f);
    engine.prepare(48000, 64);
    engine.release();
    engine.pushInput(channels, 1, 64);
    EXPECT_EQ(engine.getInputLevel(0), 0.0f);
}

FileTransfer::Update report(std::uint32_t id, FileTransfer::Status status, std::uint64_t bytes)
{
    FileTransfer::Update u;
    u.transferId = id;
    u.status = status;
    u.bytes = bytes;
    u.name = "f" + std::to_string(id);
    return u;
}

TEST(StreamEngine, TransferListKeepsFirstReportOrderAndLatestReport)
{
    StreamEngine engine;
    auto& hook = engine.getFileTransfer().onUpdate;
    hook(report(7, FileTransfer::Status::inProgress, 0));
    hook(report(3, FileTransfer::Status::waiting, 0));
    hook(report(7, FileTransfer::Status::inProgress, 10));
    hook(report(3, FileTransfer::Status::inProgress, 5));
    hook(report(7, FileTransfer::Status::done, 20));
    const auto list = engine.getTransfers();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].transferId, 7u);
    EXPECT_EQ(list[0].status, FileTransfer::Status::done);
    EXPECT_EQ(list[0].bytes, 20u);
    EXPECT_EQ(list[1].transferId, 3u);
    EXPECT_EQ(list[1].bytes, 5u);
    // A later transfer that drew the same id takes over the entry, in place.
    hook(report(7, FileTransfer::Status::error, 0));
    EXPECT_EQ(engine.getTransfers()[0].status, FileTransfer::Status::error);
}

TEST(StreamEngine, SendFileRefusesWithoutConnectionOrRegularFile)
{
    test::TempDir dir;
    const auto file = dir.path() / "a.txt";
    { std::FILE* f = std::fopen(file.c_str(), "wb"); std::fputs("x", f); std::fclose(f); }
    const auto fifo = dir.path() / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    StreamEngine engine;
    for (const auto& path : {std::string(), file.string(), dir.path().string(), fifo.string(),
                             (dir.path() / "missing").string()})
        EXPECT_EQ(engine.sendFile(juce::String::fromUTF8(path.c_str())), 0u) << path;
}

// HOME (and XDG_CONFIG_HOME) pointed at a temporary folder for one engine's lifetime.
class HomeFolder
{
public:
    explicit HomeFolder(const fs::path& home)
    {
        save("HOME");
        save("XDG_CONFIG_HOME");
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    }
    ~HomeFolder()
    {
        for (const auto& [name, value] : saved)
        {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

private:
    void save(const char* name)
    {
        const char* v = std::getenv(name);
        saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

TEST(StreamEngine, DefaultDownloadFolderIsDownloadsWhenItExistsElseHome)
{
    test::TempDir home;
    {
        HomeFolder scope(home.path());
        StreamEngine engine;
        EXPECT_EQ(engine.getDownloadDirectory().toStdString(), home.path().string());
        EXPECT_FALSE(fs::exists(home.path() / "Downloads"));
    }
    fs::create_directory(home.path() / "Downloads");
    {
        HomeFolder scope(home.path());
        StreamEngine engine;
        EXPECT_EQ(engine.getDownloadDirectory().toStdString(), (home.path() / "Downloads").string());
    }
    // The user's own XDG download folder, when it exists.
    fs::create_directories(home.path() / ".config");
    fs::create_directory(home.path() / "Telechargements");
    {
        std::FILE* f = std::fopen((home.path() / ".config" / "user-dirs.dirs").c_str(), "wb");
        std::fputs("XDG_DOWNLOAD_DIR=\"$HOME/Telechargements\"\n", f);
        std::fclose(f);
        HomeFolder scope(home.path());
        StreamEngine engine;
        EXPECT_EQ(engine.getDownloadDirectory().toStdString(), (home.path() / "Telechargements").string());
    }
}

TEST(StreamEngine, CaptureResultBeforeAnyCapture)
{
    StreamEngine engine;
    const auto result = engine.getCaptureResult();
    EXPECT_TRUE(result.tracks.empty());
    EXPECT_FALSE(result.hasSentAudio);
    const juce::String expected = "=== Lumbrane Veltor capture ===\n"
                                  "mode: compatible  frame: 20 ms  complexity: 10\n"
                                  "bitrate (configured): 256000 bps\n"
                                  "bitrate (effective, measured): 0.0 kbps over 0 frames\n"
                                  "DAW rate: 48000 Hz\n"
                                  "windows (48 kHz float WAV): input-daw, sent-48k, codec-out-48k\n"
                                  "how to read: null-test sent-48k vs codec-out-48k (they are\n"
                                  "sample-aligned) to hear/measure exactly what Opus adds at this\n"
                                  "bitrate/mode. input-daw vs sent-48k isolates the resampler.\n"
                                  "codec-out-48k vs a peer's received capture isolates the network.\n"
                                  "===============================\n";
    EXPECT_EQ(result.report, expected);
}

TEST(StreamEngine, PrepareWhileSenderRunsIsSafe)
{
    // No server answers here; the room fails, but the sender thread runs all the same.
    StreamEngine engine;
    engine.prepare(48000, 256);
    ConnectSettings settings;
    settings.createRoom = true;
    settings.serverUrl = "ws://127.0.0.1:9/";
    settings.streamMode = 2;
    engine.connect(settings);
    EXPECT_EQ(engine.getFrameSize(), 240);
    std::vector<float> block(512, 0.1f);
    const float* channels[] = {block.data(), block.data()};
    for (int round = 0; round < 20; ++round)
    {
        engine.prepare(round % 2 ? 44100 : 96000, round % 2 ? 512 : 128);
        for (int i = 0; i < 10; ++i)
            engine.pushInput(channels, 2, 512);
    }
    engine.disconnect();
    EXPECT_EQ(engine.getStatusText(), "Not connected");
    EXPECT_FALSE(engine.isConnected());
}

}  // namespace
}  // namespace lumbrane
