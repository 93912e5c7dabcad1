#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "room/PlatformFiles.h"

namespace lumbrane {

// Sends files to the room and receives files from it. It knows nothing of rooms: the owner
// routes the three send hooks to the room in use and passes every file message and binary
// value the room receives, with the peer id of the member whose link carried it.
class FileTransfer
{
public:
    enum class Status : int
    {
        inProgress = 0,
        done = 1,
        error = 2,
        cancelled = 3,
        waiting = 4
    };

    // A complete snapshot of one transfer; the receiver keeps the latest per transferId.
    struct Update
    {
        std::uint32_t transferId = 0;
        bool incoming = false;
        Status status = Status::inProgress;
        std::string name;
        std::uint64_t size = 0;
        std::uint64_t bytes = 0;
        std::string path;
        std::string error;

        bool operator==(const Update&) const = default;
    };

    static constexpr size_t chunkSize = 65536;
    static constexpr size_t chunkHeaderSize = 8;
    // A chunk is handed to the room only while no more than this waits on its connections.
    static constexpr size_t maxBufferedBytes = 2097152;
    static constexpr std::chrono::milliseconds backPressurePoll{4};
    static constexpr std::uint32_t chunksPerReport = 8;
    // Each incoming transfer holds an open file; a peer cannot make us hold more.
    static constexpr size_t maxIncomingTransfers = 32;
    // Of those, most from one member at a time, so one member cannot crowd out the others.
    static constexpr size_t maxIncomingPerSender = 4;
    // Free space on the download folder's volume that incoming files never take, so a member
    // cannot fill the disk other programs need: the larger of these two.
    static constexpr std::uint64_t minReservedSpace = std::uint64_t{1} << 30;
    static constexpr std::uint64_t reservedSpacePercent = 5;
    static std::uint64_t reservedSpace(std::uint64_t capacity);
    // Candidates tried for a free name before a file is refused.
    static constexpr int maxNameAttempts = 10000;

    FileTransfer();
    ~FileTransfer();
    FileTransfer(const FileTransfer&) = delete;
    FileTransfer& operator=(const FileTransfer&) = delete;

    std::function<void(const nlohmann::json&)> sendControl;
    std::function<void(const std::uint8_t*, size_t)> sendBinary;
    std::function<size_t()> bufferedAmount;
    std::function<void(const Update&)> onUpdate;
    std::atomic<bool> requireApproval{false};

    // The transfer id, or 0 when the file's size cannot be read.
    std::uint32_t queueSend(const std::string& path);
    void cancelAll();
    void cancel(std::uint32_t transferId);

    // The last component of a path; "download" when that is empty, "." or "..".
    static std::string safeFileName(const std::string& name);

    void setDownloadFolder(const std::string& folder);
    std::string getDownloadFolder();
    // senderId names the member whose link carried the message or chunk: a transfer takes
    // chunks and its "file-complete" only from the member that announced it.
    void handleControlMessage(const std::string& senderId, const nlohmann::json& message);
    void handleBinaryChunk(const std::string& senderId, std::span<const std::uint8_t> bytes);
    void accept(std::uint32_t transferId);
    void decline(std::uint32_t transferId);
    // A member left the room: its incoming transfers end with an error and their ".part" files
    // are removed. It matches the member whose link carried them and the member a relaying
    // host named in "from". Takes the mutex; call it without a room's mutex held.
    void senderLeft(const std::string& senderId);

private:
    struct Outgoing
    {
        std::uint32_t id = 0;
        std::string path;
        std::string name;
        std::uint64_t size = 0;
        std::uint32_t totalChunks = 0;
        std::atomic<bool> cancel{false};
    };

    struct Incoming
    {
        std::uint32_t id = 0;
        std::string sender;
        // The member a relaying host named in "from"; empty when it came straight from its sender.
        std::string origin;
        std::string name;
        // 0 when the sender did not say: then chunks are taken without a size bound.
        std::uint64_t size = 0;
        std::uint64_t received = 0;
        std::uint32_t chunkCount = 0;
        std::string partPath;
        std::string finalPath;
        NewFile out;
        bool complete = false;
        bool pending = false;
        // Refused chunks after the first are logged at debug level, so a broken sender cannot
        // flood the log.
        bool refusalLogged = false;
    };

    void workerLoop();
    void sendOne(Outgoing& transfer);
    void report(const Update& update) const;
    void reportOutgoing(const Outgoing& transfer, Status status, std::uint64_t bytes, std::string error = {}) const;
    static Update incomingUpdate(const Incoming& transfer, Status status);

    void handleFileMeta(const std::string& senderId, std::uint32_t id, const nlohmann::json& message);
    void handleFileComplete(const std::string& senderId, std::uint32_t id);
    std::unique_ptr<Incoming> takeIncoming(std::uint32_t id);
    void discardIncoming(std::unique_ptr<Incoming> transfer, Status status, const std::string& error);
    void refuseChunk(Incoming& transfer, const std::string& reason);

    // These run with mutex held.
    // The transfer a chunk or "file-complete" from senderId is for; null, with a log line,
    // when it is not held or another member announced it.
    Incoming* heldTransferFrom(std::uint32_t id, const std::string& senderId, const char* what);
    // A free path for name in folder: neither it nor its ".part" exists, and no transfer
    // in progress will finish under it.
    std::string uniqueDownloadPath(const std::string& folder, const std::string& name);
    bool createPartFile(Incoming& transfer);
    std::optional<std::string> saveIncoming(Incoming& transfer);
    bool pathHeldByTransfer(const std::string& path) const;
    bool idHeld(std::uint32_t id) const;
    // Why a new transfer from this member may not start now, or empty when it may.
    std::string refusalFor(const Incoming& transfer) const;
    // Why this chunk may not be written, or empty when it may: it would eat into the reserve.
    static std::string noRoomFor(const Incoming& transfer, size_t bytes);

    std::string downloadFolder;
    std::mutex mutex;
    std::condition_variable queueCondition;
    std::deque<std::uint32_t> sendQueue;
    std::map<std::uint32_t, std::shared_ptr<Outgoing>> outgoingTransfers;
    std::map<std::uint32_t, std::unique_ptr<Incoming>> incomingTransfers;
    std::vector<std::uint8_t> dataBuffer;
    std::thread worker;
    std::atomic<bool> running{false};
};

}  // namespace lumbrane
