// Usage: file_transfer_bench [--mib N] [--runs N]
// File throughput between two FileTransfer objects wired back to back in one process: the
// sender reads a --mib MiB file, the receiver writes it into a temporary folder; the figure
// is the median of --runs runs, from queueing to the receiver's "done".

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "room/FileTransfer.h"
#include "support/TempDir.h"

namespace {

using Clock = std::chrono::steady_clock;
using lumbrane::FileTransfer;
namespace fs = std::filesystem;

constexpr double mebibyte = 1024.0 * 1024.0;
constexpr auto runLimit = std::chrono::seconds(60);

struct Options
{
    size_t mib = 256;
    int runs = 5;
};

Options parse(int argc, char** argv)
{
    Options options;
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const std::string flag = argv[i];
        if (flag == "--mib")
            options.mib = std::max(1, std::atoi(argv[i + 1]));
        else if (flag == "--runs")
            options.runs = std::max(1, std::atoi(argv[i + 1]));
    }
    return options;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

void writeFile(const fs::path& path, size_t bytes)
{
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<char>(i * 131 + (i >> 12));
    std::ofstream out(path, std::ios::binary);
    for (size_t written = 0; written < bytes; written += block.size())
        out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), bytes - written)));
}

// Seconds from queueing to the receiver's final report, or nothing when it failed.
std::optional<double> runOnce(const fs::path& source, const fs::path& folder)
{
    FileTransfer receiver;
    receiver.setDownloadFolder(folder.string());
    std::mutex mutex;
    std::condition_variable finished;
    std::optional<FileTransfer::Status> outcome;
    receiver.onUpdate = [&](const FileTransfer::Update& update) {
        if (update.status == FileTransfer::Status::inProgress)
            return;
        std::lock_guard lock(mutex);
        outcome = update.status;
        finished.notify_all();
    };
    FileTransfer sender;
    // JSON goes through text, as it would on a data connection; chunks go straight across.
    sender.sendControl = [&](const nlohmann::json& message) {
        receiver.handleControlMessage("sender", nlohmann::json::parse(message.dump()));
    };
    sender.sendBinary = [&](const std::uint8_t* data, size_t size) {
        receiver.handleBinaryChunk("sender", std::span(data, size));
    };
    sender.bufferedAmount = [] { return size_t{0}; };

    const auto start = Clock::now();
    if (sender.queueSend(source.string()) == 0)
        return std::nullopt;
    std::unique_lock lock(mutex);
    if (!finished.wait_for(lock, runLimit, [&] { return outcome.has_value(); }))
        return std::nullopt;
    if (*outcome != FileTransfer::Status::done)
        return std::nullopt;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv)
{
    const Options options = parse(argc, argv);
    lumbrane::test::TempDir dir;
    const auto source = dir.path() / "source.bin";
    const size_t bytes = options.mib * static_cast<size_t>(mebibyte);
    writeFile(source, bytes);

    std::vector<double> rates;
    for (int run = 0; run < options.runs; ++run)
    {
        const auto folder = dir.path() / ("run" + std::to_string(run));
        const auto seconds = runOnce(source, folder);
        if (!seconds)
        {
            std::printf("run %d failed\n", run + 1);
            continue;
        }
        rates.push_back(bytes / mebibyte / *seconds);
        fs::remove_all(folder);
    }
    std::printf("file transfer, back to back in one process (%zu MiB into %s)\n", options.mib,
                fs::temp_directory_path().string().c_str());
    if (rates.empty())
    {
        std::printf("  no run finished\n");
        return 1;
    }
    std::printf("  throughput: %.0f MiB/s median of %zu runs (min %.0f, max %.0f)\n", median(rates), rates.size(),
                *std::min_element(rates.begin(), rates.end()), *std::max_element(rates.begin(), rates.end()));
    return 0;
}
