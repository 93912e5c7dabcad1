// Usage: file_transfer_bench [--mib N] [--runs N]
// File throughput (MiB/s, median of --runs runs of a --mib MiB file, from queueing to the
// receiver's "done"): between two FileTransfer objects wired back to back in one process, and
// through a real room on loopback (a PeerJS server, a RoomHost and a RoomClient), client to
// host and host to client. Receivers write into the system's temporary folder. The room paths
// need a loopback-only network:
//   unshare -n bash -c 'ip link set lo up && ./build/tools/bench/file_transfer_bench'

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <rtc/configuration.hpp>

#include "net/RoomCode.h"
#include "room/FileTransfer.h"
#include "room/RoomClient.h"
#include "room/RoomHost.h"
#include "room/RoomOptions.h"
#include "support/PeerServerProcess.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

namespace {

using Clock = std::chrono::steady_clock;
using lumbrane::FileTransfer;
using lumbrane::test::waitUntil;
namespace fs = std::filesystem;

constexpr double mebibyte = 1024.0 * 1024.0;
constexpr auto runLimit = std::chrono::seconds(120);
constexpr auto joinLimit = std::chrono::seconds(30);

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

// A receiving transfer into its own folder that tells when its file is saved.
struct Receiver
{
    explicit Receiver(const fs::path& folder)
    {
        transfer.setDownloadFolder(folder.string());
        transfer.onUpdate = [this](const FileTransfer::Update& update) {
            if (!update.incoming || update.status == FileTransfer::Status::inProgress)
                return;
            std::lock_guard lock(mutex);
            outcome = update.status;
            finished.notify_all();
        };
    }

    bool waitDone()
    {
        std::unique_lock lock(mutex);
        finished.wait_for(lock, runLimit, [&] { return outcome.has_value(); });
        const bool done = outcome == FileTransfer::Status::done;
        outcome.reset();
        return done;
    }

    std::mutex mutex;
    std::condition_variable finished;
    std::optional<FileTransfer::Status> outcome;
    FileTransfer transfer;
};

// Seconds from queueing on `sender` to the receiver's "done", or nothing when it failed.
std::optional<double> timeOne(FileTransfer& sender, Receiver& receiver, const fs::path& source)
{
    const auto start = Clock::now();
    if (sender.queueSend(source.string()) == 0 || !receiver.waitDone())
        return std::nullopt;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A room member whose file transfer is wired to its room as the engine wires it.
template <typename Room>
struct RoomEnd
{
    explicit RoomEnd(const fs::path& folder) : files(folder)
    {
        auto& transfer = files.transfer;
        transfer.sendControl = [this](const nlohmann::json& message) { room.send(message); };
        transfer.sendBinary = [this](const std::uint8_t* data, size_t size) { room.sendBinary(data, size); };
        transfer.bufferedAmount = [this] { return room.bufferedAmount(); };
        room.onFileMessage = [&transfer](const std::string& from, const nlohmann::json& message) {
            transfer.handleControlMessage(from, message);
        };
        room.onFileChunk = [&transfer](const std::string& from, const nlohmann::json::binary_t& bytes) {
            transfer.handleBinaryChunk(from, bytes);
        };
    }
    ~RoomEnd() { room.leave(); }

    Room room;
    Receiver files;
};

struct Row
{
    std::string path;
    std::vector<double> rates;
    std::string note;
};

void print(const Row& row)
{
    if (row.rates.empty())
    {
        std::printf("  %-28s no run finished%s%s\n", row.path.c_str(), row.note.empty() ? "" : ": ",
                    row.note.c_str());
        return;
    }
    std::printf("  %-28s %7.1f MiB/s median of %zu (min %.1f, max %.1f)\n", row.path.c_str(), median(row.rates),
                row.rates.size(), *std::min_element(row.rates.begin(), row.rates.end()),
                *std::max_element(row.rates.begin(), row.rates.end()));
}

Row inProcess(const Options& options, const fs::path& source, const fs::path& scratch)
{
    Row row{"in process, back to back", {}, {}};
    Receiver receiver(scratch / "in-process");
    FileTransfer sender;
    // JSON goes through text, as it would on a data connection; chunks go straight across.
    sender.sendControl = [&](const nlohmann::json& message) {
        receiver.transfer.handleControlMessage("sender", nlohmann::json::parse(message.dump()));
    };
    sender.sendBinary = [&](const std::uint8_t* data, size_t size) {
        receiver.transfer.handleBinaryChunk("sender", std::span(data, size));
    };
    sender.bufferedAmount = [] { return size_t{0}; };
    for (int run = 0; run < options.runs; ++run)
    {
        if (const auto seconds = timeOne(sender, receiver, source))
            row.rates.push_back(options.mib / *seconds);
        fs::remove_all(scratch / "in-process");
        receiver.transfer.setDownloadFolder((scratch / "in-process").string());
    }
    return row;
}

std::vector<Row> throughRoom(const Options& options, const fs::path& source, const fs::path& scratch)
{
    Row up{"room, client to host", {}, {}};
    Row down{"room, host to client", {}, {}};
    lumbrane::setRtcConfigurationAdjuster([](rtc::Configuration& c) { c.enableLoopbackOnly = true; });
    try
    {
        lumbrane::test::PeerServerProcess server;
        const auto roomOptions = [&](const std::string& code, const std::string& nickname) {
            lumbrane::RoomOptions o;
            o.serverUrl = server.url();
            o.key = "peerjs";
            o.roomCode = code;
            o.nickname = nickname;
            return o;
        };
        const std::string code = lumbrane::generateRoomCode();
        RoomEnd<lumbrane::RoomHost> host(scratch / "host");
        RoomEnd<lumbrane::RoomClient> client(scratch / "client");
        host.room.create(roomOptions(code, "Host"));
        const bool hosting = waitUntil([&] { return host.room.status == 2; }, joinLimit);
        if (hosting)
            client.room.join(roomOptions(code, "Client"));
        // The rooms drop what is sent before the data connection is open, so wait for it.
        const auto formed = [&] { return client.room.status == 2 && host.room.getPresence().size() == 2; };
        if (!hosting || !waitUntil(formed, joinLimit))
        {
            up.note = down.note = "the room did not form";
        }
        else
        {
            for (int run = 0; run < options.runs; ++run)
            {
                if (const auto seconds = timeOne(client.files.transfer, host.files, source))
                    up.rates.push_back(options.mib / *seconds);
                if (const auto seconds = timeOne(host.files.transfer, client.files, source))
                    down.rates.push_back(options.mib / *seconds);
                for (const auto* name : {"host", "client"})
                {
                    fs::remove_all(scratch / name);
                    fs::create_directories(scratch / name);
                }
            }
        }
    }
    catch (const std::exception& e)
    {
        up.note = down.note = e.what();
    }
    lumbrane::setRtcConfigurationAdjuster(nullptr);
    return {up, down};
}

}  // namespace

int main(int argc, char** argv)
{
    const Options options = parse(argc, argv);
    lumbrane::test::TempDir dir;
    const auto source = dir.path() / "source.bin";
    writeFile(source, options.mib * static_cast<size_t>(mebibyte));

    std::printf("file transfer of %zu MiB into %s\n", options.mib, fs::temp_directory_path().string().c_str());
    print(inProcess(options, source, dir.path()));
    for (const auto& row : throughRoom(options, source, dir.path()))
        print(row);
    return 0;
}
