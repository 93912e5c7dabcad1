/*
 * Sends files as a JSON announcement, numbered binary chunks and a closing message, and rebuilds
 * received ones in the download folder. Outgoing files wait in a queue that one worker thread
 * empties, one file at a time. For incoming files the announcement claims a name by creating a
 * ".part" file, chunks are written in order, and the closing message, or a later approval, moves
 * the file to its final name. One mutex guards both transfer maps; an incoming transfer leaves its
 * map before it is saved or discarded, so it ends only once.
 */
#include "room/FileTransfer.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <limits>
#include <random>
#include <system_error>
#include <utility>

#include "net/JsonRead.h"
#include "net/Log.h"
#include "net/RandomId.h"
#include "room/FileNames.h"

namespace lumbrane {

namespace {

// Texts for Update::error, which reach the update handler; the log gets its own wording with more
// detail.
constexpr const char* cannotOpenFile = "Cannot open file";
constexpr const char* cannotReadFile = "Cannot read file";
constexpr const char* cannotCreatePart = "Cannot write to download folder";
constexpr const char* cannotWriteFile = "Cannot write file";
constexpr const char* incompleteFile = "Incomplete file";
constexpr const char* downloadFolderFull = "Download folder is full";
constexpr const char* tooManyFromSender = "Too many files at once from this member";
constexpr const char* tooManyFiles = "Too many files arriving at once";
constexpr const char* senderLeftRoom = "Sender left the room";

// Rounds up to whole chunks of 65536 bytes: 65536 gives 1, 65537 gives 2 and an empty file 0. The
// shift fixes that size, so chunkSize has to agree with it.
std::uint32_t chunkCountFor(std::uint64_t size)
{
    return static_cast<std::uint32_t>((size + 65535) >> 16);
}

// Most significant byte first, whatever the machine's own order: 258 is stored as 0, 0, 1, 2.
void writeBigEndian32(std::uint8_t* out, std::uint32_t value)
{
    out[0] = static_cast<std::uint8_t>(value >> 24);
    out[1] = static_cast<std::uint8_t>(value >> 16);
    out[2] = static_cast<std::uint8_t>(value >> 8);
    out[3] = static_cast<std::uint8_t>(value);
}

std::uint32_t readBigEndian32(const std::uint8_t* in)
{
    // The shifted bytes are widened first; a plain uint8_t would be promoted to int, where 128 or
    // more shifted by 24 no longer fits.
    return (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) | (std::uint32_t{in[2]} << 8) | in[3];
}

nlohmann::json fileMetaMessage(const std::string& name, std::uint64_t size, std::uint32_t totalChunks,
                               std::uint32_t id)
{
    return {{"chunkSize", std::uint32_t{FileTransfer::chunkSize}},
            {"mimeType", ""},
            {"name", name},
            {"size", size},
            {"totalChunks", totalChunks},
            {"transferId", id},
            {"type", "file-meta"}};
}

nlohmann::json fileCompleteMessage(std::uint32_t id)
{
    return {{"transferId", id}, {"type", "file-complete"}};
}

// Up to size bytes; fewer only at the end of the file or on a read error.
size_t readUpTo(std::ifstream& in, std::uint8_t* out, size_t size)
{
    in.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(size));
    return static_cast<size_t>(in.gcount());
}

// The download folder as a canonical path, empty when it is not an existing folder.
std::string resolveFolder(const std::string& folder)
{
    std::error_code ec;
    // The canonical form has no trailing slash, "..", or symbolic link left, which
    // uniqueDownloadPath() relies on when it compares a candidate's parent with the folder. An
    // empty setting means the current directory.
    const auto path = std::filesystem::canonical(pathFromUtf8(folder.empty() ? "." : folder), ec);
    if (ec || !std::filesystem::is_directory(path, ec))
        return {};
    return utf8FromPath(path);
}

void removeFile(const std::string& path)
{
    // Deleting is best effort: a part file that is already gone or cannot be removed raises no
    // exception and leaves the reported status as it is.
    std::error_code ignored;
    std::filesystem::remove(pathFromUtf8(path), ignored);
}

std::string notEnoughSpace(std::uint64_t reserve)
{
    char amount[32];
    std::snprintf(amount, sizeof amount, "%.1f GiB", static_cast<double>(reserve) / (1u << 30));
    return std::string("Not enough free space in download folder (") + amount + " is kept free)";
}

// Bytes free to incoming files in the folder beside the reserve, with the reserve's size; an
// unknown volume counts as plenty, the writes then tell.
struct Room
{
    std::uint64_t usable = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t reserve = 0;
};

Room roomIn(const std::string& folder)
{
    const auto space = volumeSpace(folder.empty() ? "." : folder);
    if (!space)
        return {};
    const auto reserve = FileTransfer::reservedSpace(space->capacity);
    // Compared before subtracting, because a negative difference would wrap to a huge usable
    // value. With 30 GiB available and a reserve of 20, 10 are usable; with 15 available, none.
    return {space->available > reserve ? space->available - reserve : 0, reserve};
}

}  // namespace

// A percentage of the volume, but at least the fixed minimum, which decides on small volumes.
// Dividing before multiplying keeps the intermediate value from growing past the capacity's range.
std::uint64_t FileTransfer::reservedSpace(std::uint64_t capacity)
{
    return std::max(minReservedSpace, capacity / 100 * reservedSpacePercent);
}

FileTransfer::FileTransfer() : dataBuffer(chunkHeaderSize + chunkSize)
{
    // Set before the thread starts, since workerLoop() returns as soon as it sees the flag down.
    running = true;
    worker = std::thread([this] { workerLoop(); });
}

FileTransfer::~FileTransfer()
{
    {
        // The flag changes under the mutex so that the worker cannot test it, miss the change and
        // then sleep through the notification. A send in progress sees the flag between chunks,
        // which bounds the join.
        std::lock_guard lock(mutex);
        running = false;
    }
    queueCondition.notify_all();
    if (worker.joinable())
        worker.join();
}

// Keeps what follows the last separator of either kind, so paths from other systems are cut too:
// "C:\dir\a.txt" gives "a.txt". The drive letter goes first for names like "C:a.txt", which have
// no separator. A path ending in a separator leaves nothing and becomes "download".
std::string FileTransfer::safeFileName(const std::string& name)
{
    std::string_view rest = name;
    const bool driveLetter = rest.size() >= 2 && rest[1] == ':'
                             && ((rest[0] >= 'A' && rest[0] <= 'Z') || (rest[0] >= 'a' && rest[0] <= 'z'));
    if (driveLetter)
        rest.remove_prefix(2);
    const auto separator = rest.find_last_of("/\\");
    if (separator != std::string_view::npos)
        rest.remove_prefix(separator + 1);
    if (rest.empty() || rest == "." || rest == "..")
        return "download";
    return std::string(rest);
}

// Returns the id that progress is reported under, or 0 when the file's size cannot be read. The
// size taken here is the one announced later, even if the file changes while it waits in the
// queue.
std::uint32_t FileTransfer::queueSend(const std::string& path)
{
    std::error_code ec;
    const auto size = std::filesystem::file_size(pathFromUtf8(path), ec);
    if (ec)
    {
        Log::warn("file: cannot stat '" + path + "': " + ec.message());
        return 0;
    }
    auto transfer = std::make_shared<Outgoing>();
    transfer->path = path;
    // A name that is not UTF-8 could not go into a JSON message at all.
    transfer->name = validUtf8(safeFileName(path));
    transfer->size = size;
    transfer->totalChunks = chunkCountFor(size);
    {
        std::lock_guard lock(mutex);
        // Starts at 1 because 0 stands for failure here and for a missing id in received messages.
        // Drawing and entering the id under one lock keeps an incoming announcement from claiming
        // it in between.
        std::uniform_int_distribution<std::uint32_t> draw(1, 0xFFFFFFFFu);
        std::uint32_t id = 0;
        do
            id = draw(randomEngine());
        while (idHeld(id));
        transfer->id = id;
        outgoingTransfers[id] = transfer;
        sendQueue.push_back(id);
    }
    queueCondition.notify_all();
    Log::info("file: queued send '" + transfer->name + "' (" + std::to_string(size) + " bytes, id "
              + std::to_string(transfer->id) + ")");
    return transfer->id;
}

// Expects the mutex held. Both directions share one id space, since cancel() is given a bare id
// and must find at most one transfer for it.
bool FileTransfer::idHeld(std::uint32_t id) const
{
    return outgoingTransfers.count(id) != 0 || incomingTransfers.count(id) != 0;
}

void FileTransfer::workerLoop()
{
    while (running)
    {
        std::shared_ptr<Outgoing> transfer;
        {
            std::unique_lock lock(mutex);
            queueCondition.wait(lock, [this] { return !running || !sendQueue.empty(); });
            if (!running)
                return;
            const auto id = sendQueue.front();
            sendQueue.pop_front();
            const auto it = outgoingTransfers.find(id);
            if (it == outgoingTransfers.end())
                continue;
            transfer = it->second;
        }
        // Runs without the mutex, as reading the file and waiting for the link can take long;
        // cancel() and the incoming side stay free to work meanwhile. The shared pointer keeps the
        // transfer alive.
        sendOne(*transfer);
        std::lock_guard lock(mutex);
        // The id is released only now: during the send cancel() has to find the transfer, and no
        // other may take its id.
        outgoingTransfers.erase(transfer->id);
    }
}

// Runs on the worker thread. Every way out reports one final status: done, cancelled or error. A
// cancel or shutdown is noticed between chunks, never inside a read.
void FileTransfer::sendOne(Outgoing& transfer)
{
    const auto stopped = [&] { return transfer.cancel || !running; };
    // Cancelled while still queued: the room has not heard of it, so it hears nothing.
    if (stopped())
    {
        reportOutgoing(transfer, Status::cancelled, 0);
        return;
    }
    // Opened before the announcement, so a file that cannot be opened is reported locally and the
    // room never hears of it.
    std::ifstream in(pathFromUtf8(transfer.path), std::ios::binary);
    if (!in)
    {
        reportOutgoing(transfer, Status::error, 0, cannotOpenFile);
        return;
    }
    if (sendControl)
        sendControl(fileMetaMessage(transfer.name, transfer.size, transfer.totalChunks, transfer.id));
    reportOutgoing(transfer, Status::inProgress, 0);

    // A file of 150000 bytes goes out as chunks 0, 1 and 2 with 65536, 65536 and 18928 bytes. An
    // empty file skips the loop and consists of the announcement and the closing message alone.
    std::uint64_t sent = 0;
    std::uint32_t chunk = 0;
    while (sent < transfer.size)
    {
        if (stopped())
        {
            reportOutgoing(transfer, Status::cancelled, sent);
            return;
        }
        // Never more than was announced, whatever the file has grown to since.
        const size_t wanted = static_cast<size_t>(std::min<std::uint64_t>(chunkSize, transfer.size - sent));
        // The data is read right behind the space left for the header, so both leave as one binary
        // value without another copy.
        if (readUpTo(in, dataBuffer.data() + chunkHeaderSize, wanted) != wanted)
        {
            // No "file-complete": a receiver must not take the shorter file for the whole one.
            Log::warn("file: cannot read '" + transfer.path + "' after " + std::to_string(sent) + " of "
                      + std::to_string(transfer.size) + " bytes");
            reportOutgoing(transfer, Status::error, sent, cannotReadFile);
            return;
        }
        writeBigEndian32(dataBuffer.data(), transfer.id);
        writeBigEndian32(dataBuffer.data() + 4, chunk);
        // Holds the chunk back until the link has drained to the limit, so a large file does not
        // pile up in memory. Cancel and shutdown are tested here too, or a stalled link would keep
        // the worker, and the destructor's join, waiting.
        while (!transfer.cancel && running && bufferedAmount && bufferedAmount() > maxBufferedBytes)
            std::this_thread::sleep_for(backPressurePoll);
        if (stopped())
        {
            reportOutgoing(transfer, Status::cancelled, sent);
            return;
        }
        if (sendBinary)
            sendBinary(dataBuffer.data(), chunkHeaderSize + wanted);
        sent += wanted;
        ++chunk;
        // The last chunk is reported even when its number is no multiple of chunksPerReport, so
        // progress reaches the full size before the closing message.
        if (chunk == transfer.totalChunks || chunk % chunksPerReport == 0)
            reportOutgoing(transfer, Status::inProgress, sent);
    }
    if (sendControl)
        sendControl(fileCompleteMessage(transfer.id));
    reportOutgoing(transfer, Status::done, transfer.size);
    Log::info("file: sent '" + transfer.name + "' (id " + std::to_string(transfer.id) + ")");
}

void FileTransfer::report(const Update& update) const
{
    if (onUpdate)
        onUpdate(update);
}

void FileTransfer::reportOutgoing(const Outgoing& transfer, Status status, std::uint64_t bytes,
                                  std::string error) const
{
    // Filled by position, in the order of Update's members: false marks an outgoing transfer, and
    // the path stays empty.
    report({transfer.id, false, status, transfer.name, transfer.size, bytes, {}, std::move(error)});
}

// A snapshot taken while the transfer is at hand, to be reported once the mutex is released. Path
// and error stay empty for the caller to fill in.
FileTransfer::Update FileTransfer::incomingUpdate(const Incoming& transfer, Status status)
{
    return {transfer.id, true, status, transfer.name, transfer.size, transfer.received, {}, {}};
}

// Outgoing transfers are only flagged. Incoming ids are collected first and cancelled after the
// lock is released, because cancel() takes the mutex itself and erases from the map being walked.
void FileTransfer::cancelAll()
{
    std::vector<std::uint32_t> incoming;
    {
        std::lock_guard lock(mutex);
        for (auto& [id, transfer] : outgoingTransfers)
            transfer->cancel = true;
        for (const auto& [id, transfer] : incomingTransfers)
            incoming.push_back(id);
    }
    for (const auto id : incoming)
        cancel(id);
}

// An outgoing transfer is flagged and left to the worker, which reports it as cancelled and
// removes it. An incoming one is discarded and reported here, on the calling thread. An unknown id
// does nothing.
void FileTransfer::cancel(std::uint32_t transferId)
{
    {
        std::lock_guard lock(mutex);
        const auto it = outgoingTransfers.find(transferId);
        if (it != outgoingTransfers.end())
        {
            it->second->cancel = true;
            return;
        }
    }
    if (auto transfer = takeIncoming(transferId))
        discardIncoming(std::move(transfer), Status::cancelled, {});
}

// Applies to files announced from now on; those under way keep the paths they were given. A folder
// that cannot be created shows up later, when createPartFile() finds no folder to resolve.
void FileTransfer::setDownloadFolder(const std::string& folder)
{
    std::lock_guard lock(mutex);
    downloadFolder = folder;
    if (!folder.empty())
    {
        std::error_code ignored;
        std::filesystem::create_directories(pathFromUtf8(folder), ignored);
    }
}

std::string FileTransfer::getDownloadFolder()
{
    std::lock_guard lock(mutex);
    return downloadFolder;
}

void FileTransfer::handleControlMessage(const std::string& senderId, const nlohmann::json& message)
{
    const auto type = readStringOr(message, "type", "");
    // A missing or unreadable id becomes 0, which queueSend() never hands out.
    const auto id = readUint32(message, "transferId").value_or(0);
    if (type != "file-meta" && type != "file-complete")
        return;
    if (id == 0)
    {
        Log::warn("file: ignoring " + type + " from " + senderId + " without a usable transferId");
        return;
    }
    if (type == "file-meta")
        handleFileMeta(senderId, id, message);
    else
        handleFileComplete(senderId, id);
}

// Registers an announced file, or reports it as an error when it is refused or its part file
// cannot be created. An id already in use is ignored without any report, so a repeated
// announcement cannot disturb the transfer that holds it.
void FileTransfer::handleFileMeta(const std::string& senderId, std::uint32_t id, const nlohmann::json& message)
{
    const auto receivedName = readString(message, "name");
    const auto declaredSize = readInt64(message, "size");
    auto transfer = std::make_unique<Incoming>();
    transfer->id = id;
    transfer->sender = senderId;
    // The sender is who delivered the message, the origin whom its "from" field names. Chunks are
    // matched by sender alone, while the per-member limit and senderLeft() look at both.
    transfer->origin = readStringOr(message, "from", "");
    transfer->name = portableFileName(safeFileName(receivedName.value_or("download")));
    // A missing, zero or negative size is stored as 0 and treated as unknown from here on, so
    // chunks are then bounded by the free space and not by a declared total.
    transfer->size = declaredSize && *declaredSize > 0 ? static_cast<std::uint64_t>(*declaredSize) : 0;
    transfer->pending = requireApproval;
    // Built before the transfer moves into the map, where another thread may change or end it as
    // soon as the mutex is released.
    Update first = incomingUpdate(*transfer, transfer->pending ? Status::waiting : Status::inProgress);
    std::string refusal;
    {
        std::lock_guard lock(mutex);
        if (idHeld(id))
        {
            Log::debug("file: ignoring file-meta for transfer " + std::to_string(id) + ", which is in use");
            return;
        }
        // Checking the limits, creating the file and entering it happen under one lock, so two
        // announcements cannot both take the last place or the same name.
        refusal = refusalFor(*transfer);
        if (refusal.empty() && createPartFile(*transfer))
            incomingTransfers[id] = std::move(transfer);
    }
    // Still set only when the transfer did not move into the map; an empty refusal then means that
    // creating the part file failed.
    if (transfer)
    {
        first.status = Status::error;
        first.error = refusal.empty() ? cannotCreatePart : refusal;
        report(first);
        if (!refusal.empty())
            Log::warn("file: refusing '" + transfer->name + "' (id " + std::to_string(id) + ", "
                      + std::to_string(transfer->size) + " bytes) from " + senderId + ": " + refusal);
        else
            Log::warn("file: cannot open output for '" + receivedName.value_or("") + "'");
        return;
    }
    report(first);
}

// Returns the reason to refuse, or an empty string. Expects the mutex held, as it walks the map
// and reads downloadFolder directly.
std::string FileTransfer::refusalFor(const Incoming& transfer) const
{
    if (incomingTransfers.size() >= maxIncomingTransfers)
        return tooManyFiles;
    size_t fromSender = 0;
    std::uint64_t stillDue = 0;
    for (const auto& [id, held] : incomingTransfers)
    {
        if (held->sender == transfer.sender && held->origin == transfer.origin)
            ++fromSender;
        // The minimum keeps a file of unknown size, with 0 declared and some bytes received, from
        // wrapping below zero; it counts as nothing due.
        stillDue += held->size - std::min(held->size, held->received);
    }
    if (fromSender >= maxIncomingPerSender)
        return tooManyFromSender;
    // Files already on their way have first claim on the space; one of unknown size needs
    // some at least, and its chunks are checked as they come.
    const Room room = roomIn(downloadFolder);
    // The first test protects the subtraction in the second. With 10 GiB usable and 6 still due, a
    // file of 4 GiB fits and one of 5 does not.
    const bool fits = transfer.size > 0 ? stillDue <= room.usable && transfer.size <= room.usable - stillDue
                                        : stillDue < room.usable;
    if (!fits)
        return notEnoughSpace(room.reserve);
    return {};
}

// Looks at the folder that holds the part file, not at downloadFolder, which may have changed
// since the transfer began. An empty result means the bytes fit.
std::string FileTransfer::noRoomFor(const Incoming& transfer, size_t bytes)
{
    // The space can shrink under a transfer, and an unknown size has no bound of its own.
    const Room room = roomIn(utf8FromPath(pathFromUtf8(transfer.partPath).parent_path()));
    if (bytes <= room.usable)
        return {};
    return notEnoughSpace(room.reserve);
}

// Picks a free name and claims it by creating its ".part" file, which uniqueDownloadPath() then
// sees as taken. The transfer's paths are set only on success. Expects the mutex held.
bool FileTransfer::createPartFile(Incoming& transfer)
{
    const std::string folder = resolveFolder(downloadFolder);
    if (folder.empty())
        return false;
    // Another program may take a free name between the look and the create; the next one then.
    for (int attempt = 0; attempt < maxNameAttempts; ++attempt)
    {
        const std::string finalPath = uniqueDownloadPath(folder, transfer.name);
        if (finalPath.empty())
            return false;
        switch (transfer.out.create(finalPath + ".part"))
        {
        case NewFile::Result::created:
            transfer.finalPath = finalPath;
            transfer.partPath = finalPath + ".part";
            return true;
        case NewFile::Result::exists:
            break;
        case NewFile::Result::failed:
            return false;
        }
    }
    return false;
}

// Tries the name itself, then numbered ones: with "a.txt" taken the next candidate is "a (1).txt".
// A name counts as free only when its ".part" name is free too. Returns an empty string when the
// attempts run out. Expects the mutex held.
std::string FileTransfer::uniqueDownloadPath(const std::string& folder, const std::string& name)
{
    const auto folderPath = pathFromUtf8(folder);
    const auto [stem, extension] = splitExtension(name);
    for (int n = 0; n < maxNameAttempts; ++n)
    {
        const std::string candidateName = n == 0 ? name : stem + " (" + std::to_string(n) + ")" + extension;
        const auto candidatePath = folderPath / pathFromUtf8(candidateName);
        // Names are single components by now; anything else must not leave the folder.
        if (candidatePath.parent_path() != folderPath || candidatePath.filename() != pathFromUtf8(candidateName))
            return {};
        const std::string candidate = utf8FromPath(candidatePath);
        if (!pathTaken(candidate) && !pathTaken(candidate + ".part") && !pathHeldByTransfer(candidate))
            return candidate;
    }
    return {};
}

// Covers a transfer whose part file has vanished from the disk: its final name is still promised
// to it.
bool FileTransfer::pathHeldByTransfer(const std::string& path) const
{
    for (const auto& [id, transfer] : incomingTransfers)
        if (transfer->finalPath == path)
            return true;
    return false;
}

// Gives the path where the file ended up, or nothing when closing it failed and the data cannot be
// relied on. Callers hold the mutex, which the search for another name needs.
std::optional<std::string> FileTransfer::saveIncoming(Incoming& transfer)
{
    if (!transfer.out.close())
    {
        Log::warn("file: cannot write '" + transfer.name + "': " + transfer.out.lastError());
        return std::nullopt;
    }
    const std::string folder = utf8FromPath(pathFromUtf8(transfer.finalPath).parent_path());
    std::string target = transfer.finalPath;
    for (int attempt = 0; attempt < maxNameAttempts && !target.empty(); ++attempt)
    {
        switch (moveWithoutReplacing(transfer.partPath, target))
        {
        case MoveResult::moved:
            return target;
        // The data is complete, so a failed move does not lose it: the file stays under its
        // ".part" name and that path is reported as the result.
        case MoveResult::failed:
            return transfer.partPath;
        case MoveResult::targetExists:
            // Something took the name while the file arrived; it stays untouched.
            target = uniqueDownloadPath(folder, transfer.name);
            break;
        }
    }
    return transfer.partPath;
}

// Hands over ownership under the lock. Of two threads ending the same transfer only one gets it,
// the other gets null, and the slow work on it can then run without the mutex.
std::unique_ptr<FileTransfer::Incoming> FileTransfer::takeIncoming(std::uint32_t id)
{
    std::lock_guard lock(mutex);
    const auto it = incomingTransfers.find(id);
    if (it == incomingTransfers.end())
        return nullptr;
    auto transfer = std::move(it->second);
    incomingTransfers.erase(it);
    return transfer;
}

void FileTransfer::discardIncoming(std::unique_ptr<Incoming> transfer, Status status, const std::string& error)
{
    // Closed before removal, because Windows does not normally delete a file that is still open.
    // The result of closing does not matter for a file about to go.
    transfer->out.close();
    removeFile(transfer->partPath);
    auto update = incomingUpdate(*transfer, status);
    update.error = error;
    report(update);
}

// Drops the chunk but keeps the transfer. Only its first refusal is logged as a warning, since a
// sender that is out of step may have many more chunks on the way.
void FileTransfer::refuseChunk(Incoming& transfer, const std::string& reason)
{
    const std::string line = "file: refusing a chunk of '" + transfer.name + "' (id " + std::to_string(transfer.id)
                             + "): " + reason;
    if (transfer.refusalLogged)
    {
        Log::debug(line);
        return;
    }
    transfer.refusalLogged = true;
    Log::warn(line);
}

// Finds a transfer only for the member who announced it, so knowing an id is not enough to add to
// or finish another's file. The pointer is good only while the caller holds the mutex and the
// entry stays in the map.
FileTransfer::Incoming* FileTransfer::heldTransferFrom(std::uint32_t id, const std::string& senderId,
                                                       const char* what)
{
    const auto it = incomingTransfers.find(id);
    if (it == incomingTransfers.end())
    {
        // Normal after a decline or an error: the sender does not know and keeps sending.
        Log::debug(std::string("file: ignoring ") + what + " for transfer " + std::to_string(id) + ", which is not held");
        return nullptr;
    }
    if (it->second->sender != senderId)
    {
        Log::warn(std::string("file: ignoring ") + what + " for transfer " + std::to_string(id) + " from " + senderId
                  + ", which did not announce it");
        return nullptr;
    }
    return it->second.get();
}

void FileTransfer::handleBinaryChunk(const std::string& senderId, std::span<const std::uint8_t> bytes)
{
    if (bytes.size() < chunkHeaderSize)
    {
        Log::warn("file: ignoring a binary value of " + std::to_string(bytes.size()) + " bytes from " + senderId
                  + ": too short for a chunk");
        return;
    }
    const auto id = readBigEndian32(bytes.data());
    const auto index = readBigEndian32(bytes.data() + 4);
    const auto data = bytes.subspan(chunkHeaderSize);
    // Collected under the lock and acted on after it, so reports and file removal run without the
    // mutex.
    std::optional<Update> progress;
    std::unique_ptr<Incoming> failed;
    std::string failure;
    {
        std::lock_guard lock(mutex);
        Incoming* held = heldTransferFrom(id, senderId, "a chunk");
        if (!held)
            return;
        Incoming& transfer = *held;
        if (transfer.complete)
            return refuseChunk(transfer, "it came after file-complete");
        // Chunks are written one after another with no position of their own, so order matters:
        // after chunks 0 and 1 only index 2 is taken. Repeats are refused, and so is whatever
        // follows a gap.
        if (index != transfer.chunkCount)
            return refuseChunk(transfer, "index " + std::to_string(index) + " where "
                                             + std::to_string(transfer.chunkCount) + " was due");
        if (data.size() > chunkSize)
            return refuseChunk(transfer, std::to_string(data.size()) + " data bytes is more than a chunk holds");
        // This test keeps received from passing a declared size, so the subtraction cannot wrap.
        // Of 100000 bytes, 34464 remain after a first chunk of 65536; a chunk with 34465 is
        // refused.
        if (transfer.size > 0 && data.size() > transfer.size - transfer.received)
            return refuseChunk(transfer, "it goes past the declared size of " + std::to_string(transfer.size));
        if (auto noRoom = noRoomFor(transfer, data.size()); !noRoom.empty())
        {
            Log::warn("file: stopping '" + transfer.name + "' (id " + std::to_string(id) + ") after "
                      + std::to_string(transfer.received) + " bytes: " + noRoom);
            failure = std::move(noRoom);
            failed = std::move(incomingTransfers.extract(id).mapped());
        }
        else if (!transfer.out.write(data.data(), data.size()))
        {
            Log::warn("file: cannot write '" + transfer.name + "': " + transfer.out.lastError());
            failure = transfer.out.lastErrorWasNoSpace() ? downloadFolderFull : cannotWriteFile;
            failed = std::move(incomingTransfers.extract(id).mapped());
        }
        else
        {
            transfer.received += data.size();
            ++transfer.chunkCount;
            // With an unknown size of 0 the second test always holds, so each chunk is reported.
            // Data is written while approval is pending too, and then reported as waiting.
            if (transfer.chunkCount % chunksPerReport == 0 || transfer.received >= transfer.size)
                progress = incomingUpdate(transfer, transfer.pending ? Status::waiting : Status::inProgress);
        }
    }
    if (failed)
        discardIncoming(std::move(failed), Status::error, failure);
    if (progress)
        report(*progress);
}

// Ends the transfer in one of three ways: short of its declared size it is discarded, while
// approval is pending it stays in the map marked complete, otherwise it is saved at once.
void FileTransfer::handleFileComplete(const std::string& senderId, std::uint32_t id)
{
    std::unique_ptr<Incoming> finished;
    std::optional<std::string> savedPath;
    const char* failure = nullptr;
    {
        std::lock_guard lock(mutex);
        Incoming* held = heldTransferFrom(id, senderId, "file-complete");
        if (!held)
            return;
        Incoming& transfer = *held;
        if (transfer.complete)
        {
            Log::warn("file: ignoring a repeated file-complete for transfer " + std::to_string(id));
            return;
        }
        if (transfer.received < transfer.size)
        {
            Log::warn("file: '" + transfer.name + "' (id " + std::to_string(id) + ") ended after "
                      + std::to_string(transfer.received) + " of " + std::to_string(transfer.size) + " bytes");
            failure = incompleteFile;
        }
        else if (transfer.pending)
        {
            // From now on further chunks are refused and accept() does the saving. The handler is
            // called with the mutex held here, unlike in the other reports.
            transfer.complete = true;
            // Reported under the lock, so an accept on another thread cannot report "done" first.
            report(incomingUpdate(transfer, Status::waiting));
            return;
        }
        finished = std::move(incomingTransfers.extract(id).mapped());
        if (!failure)
        {
            savedPath = saveIncoming(*finished);
            if (!savedPath)
                failure = cannotWriteFile;
        }
    }
    if (failure)
    {
        discardIncoming(std::move(finished), Status::error, failure);
        return;
    }
    auto update = incomingUpdate(*finished, Status::done);
    update.path = *savedPath;
    report(update);
    Log::info("file: received '" + finished->name + "' -> " + *savedPath);
}

// Before the closing message this only lifts the pending mark, and handleFileComplete() saves
// later; after it the file is saved here. The mutex orders the two, so exactly one of them saves.
// An id that is not awaiting approval is ignored.
void FileTransfer::accept(std::uint32_t transferId)
{
    std::unique_ptr<Incoming> finished;
    std::optional<Update> update;
    std::string line;
    {
        std::lock_guard lock(mutex);
        const auto it = incomingTransfers.find(transferId);
        if (it == incomingTransfers.end() || !it->second->pending)
            return;
        Incoming& transfer = *it->second;
        transfer.pending = false;
        if (!transfer.complete)
        {
            update = incomingUpdate(transfer, Status::inProgress);
            line = "file: accepted '" + transfer.name + "' (id " + std::to_string(transferId) + ")";
        }
        else
        {
            finished = std::move(it->second);
            incomingTransfers.erase(it);
            if (const auto saved = saveIncoming(*finished))
            {
                update = incomingUpdate(*finished, Status::done);
                update->path = *saved;
                line = "file: accepted '" + finished->name + "' -> " + *saved;
            }
        }
    }
    // No update means that saving failed, the only path above that leaves it empty; finished then
    // holds the transfer.
    if (!update)
    {
        discardIncoming(std::move(finished), Status::error, cannotWriteFile);
        return;
    }
    report(*update);
    Log::info(line);
}

// Moves the member's transfers out of the map first and discards them after the lock is released.
// Files that are complete but still await approval end as well.
void FileTransfer::senderLeft(const std::string& senderId)
{
    std::vector<std::unique_ptr<Incoming>> ended;
    {
        std::lock_guard lock(mutex);
        for (auto it = incomingTransfers.begin(); it != incomingTransfers.end();)
        {
            if (it->second->sender == senderId || it->second->origin == senderId)
            {
                ended.push_back(std::move(it->second));
                it = incomingTransfers.erase(it);
            }
            else
            {
                ++it;
            }
        }
    }
    for (auto& transfer : ended)
    {
        // Composed before the transfer is moved away, as its pointer is null afterwards.
        const std::string line = "file: '" + transfer->name + "' (id " + std::to_string(transfer->id) + ") ended: "
                                 + senderId + " left after " + std::to_string(transfer->received) + " bytes";
        discardIncoming(std::move(transfer), Status::error, senderLeftRoom);
        Log::info(line);
    }
}

// Ends an incoming transfer whether or not it still awaits approval; outgoing ones are not looked
// up. The sender is not told, so its later chunks are ignored as belonging to no held transfer.
void FileTransfer::decline(std::uint32_t transferId)
{
    auto transfer = takeIncoming(transferId);
    if (!transfer)
        return;
    const std::string line = "file: declined '" + transfer->name + "' (id " + std::to_string(transferId) + ")";
    discardIncoming(std::move(transfer), Status::cancelled, {});
    Log::info(line);
}

}  // namespace lumbrane
