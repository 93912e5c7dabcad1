/*
 * Sends and receives files through FileTransfer and checks the reports it makes, the messages it
 * puts on the wire and the files it leaves on disk. Sending runs on a worker thread, so those
 * tests wait for reports and use a pretended backlog to hold the worker at a known point before
 * they act. Receiving happens inside the call that delivers a message, so the hand-driven receiver
 * tests read the outcome straight afterwards. The last test joins three members through a real
 * room server and sends one file from a client to the two others.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "net/RoomCode.h"
#include "net/support/LogWatch.h"
#include "room/FileTransfer.h"
#include "room/RoomClient.h"
#include "room/RoomHost.h"
#include "room/RoomOptions.h"
#include "room/support/RoomServerSuite.h"
#include "support/PeerServerProcess.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

namespace lumbrane {

// The test framework finds this by argument-dependent lookup in the namespace of FileTransfer.
// Moved into the unnamed namespace below it would not be found, and failures would print the raw
// bytes of an Update.
void PrintTo(const FileTransfer::Update& u, std::ostream* out)
{
    *out << "{id " << u.transferId << (u.incoming ? " in" : " out") << ", status " << static_cast<int>(u.status)
         << ", '" << u.name << "', size " << u.size << ", bytes " << u.bytes << ", path '" << u.path << "', error '"
         << u.error << "'}";
}

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::waitUntil;
using Status = FileTransfer::Status;
using Update = FileTransfer::Update;
using Bytes = std::vector<std::uint8_t>;

// An upper bound for a wait and not a delay: the waits return as soon as their condition holds, so
// a large value costs time only when a test fails.
constexpr auto waitLimit = std::chrono::seconds(10);
// File data in one full chunk, without the 8 header bytes. A full chunk is therefore chunk + 8
// bytes on the wire.
constexpr std::uint64_t chunk = FileTransfer::chunkSize;

// A report reduced to what most tables compare.
struct Step
{
    Status status;
    std::uint64_t bytes;
    // Lets a whole report sequence be compared as a vector, so a missing, extra or reordered
    // report fails the test as surely as a wrong byte count.
    bool operator==(const Step&) const = default;
};

void PrintTo(const Step& s, std::ostream* out)
{
    *out << "{status " << static_cast<int>(s.status) << ", bytes " << s.bytes << "}";
}

// A received file that waits for approval is not final even when all its data is in, so waitFinal
// would run into its time limit on one that nobody answers.
bool isFinal(Status status)
{
    return status == Status::done || status == Status::error || status == Status::cancelled;
}

// Every report one transfer object made, safe to read while it runs.
class Reports
{
public:
    // Runs on whichever thread the transfer reports from, often the sender's worker. The lock is
    // released before notifying so that a woken waiter does not block on it at once.
    void add(const Update& update)
    {
        {
            std::lock_guard lock(mutex);
            list.push_back(update);
        }
        changed.notify_all();
    }

    // Returns copies in the order the reports arrived. An id without reports gives an empty
    // vector, so callers must know of at least one report before they take back().
    std::vector<Update> of(std::uint32_t id) const
    {
        std::lock_guard lock(mutex);
        std::vector<Update> found;
        for (const auto& update : list)
            if (update.transferId == id)
                found.push_back(update);
        return found;
    }

    // Leaves the locking to of(). Taking the mutex here as well would deadlock, since a std::mutex
    // cannot be locked twice by one thread.
    std::vector<Step> steps(std::uint32_t id) const
    {
        std::vector<Step> found;
        for (const auto& update : of(id))
            found.push_back({update.status, update.bytes});
        return found;
    }

    std::vector<Update> all() const
    {
        std::lock_guard lock(mutex);
        return list;
    }

    // The condition is evaluated with the mutex held, so it may look only at the list it is given.
    // Calling of(), steps() or all() from inside it would deadlock. False means the time ran out
    // first.
    bool waitUntil(const std::function<bool(const std::vector<Update>&)>& ready)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, waitLimit, [&] { return ready(list); });
    }

    // Searches the whole list and not just new reports, so it also succeeds when a short transfer
    // ended before the wait began.
    bool waitFinal(std::uint32_t id)
    {
        return waitUntil([id](const std::vector<Update>& all) {
            for (const auto& update : all)
                if (update.transferId == id && isFinal(update.status))
                    return true;
            return false;
        });
    }

private:
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<Update> list;
};

// One member's file transfer with its own download folder.
struct Member
{
    Member()
    {
        // The hook keeps a pointer to this member, so a Member has to stay where it was built for
        // as long as its transfer can report.
        transfer.onUpdate = [this](const Update& update) { reports.add(update); };
        transfer.setDownloadFolder(folder.path().string());
    }

    // Resolves links in the temporary path, because expected paths are compared as text with the
    // one a report carries and two spellings of the same folder would differ.
    fs::path folderPath() const { return fs::canonical(folder.path()); }

    // Directory order is unspecified, hence the sort. Unfinished ".part" files and folders are
    // listed too, which is how tests notice leftovers.
    std::vector<std::string> entries() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder.path()))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // The order of these members matters. The transfer is declared last and so destroyed first,
    // and it still reports a cancelled file while it stops, which needs the reports, and the
    // folder, to be alive.
    test::TempDir folder;
    Reports reports;
    FileTransfer transfer;
};

// What a sender put on the wire, in order.
struct Wire
{
    // A control message fills text and a chunk fills bytes, header included; the flag tells which
    // of the two to read.
    struct Item
    {
        bool binary = false;
        std::string text;
        Bytes bytes;
    };

    std::vector<Item> items() const
    {
        std::lock_guard lock(mutex);
        return list;
    }

    // Called from the sending thread while a test may be reading, so items() hands out a copy
    // under the same lock.
    void add(Item item)
    {
        std::lock_guard lock(mutex);
        list.push_back(std::move(item));
    }

    mutable std::mutex mutex;
    std::vector<Item> list;
};

// What the room reports as waiting on its connections, and how often it was asked.
struct Backlog
{
    // Atomic because the test changes the amount while the sender's worker reads it. Raising it
    // above the limit parks the worker before its next chunk, and lowering it lets the worker go
    // on.
    std::atomic<size_t> amount{0};
    std::atomic<int> polls{0};
    // Polls answered while the amount stood above the limit.
    std::atomic<int> heldPolls{0};
};

// Two members back to back: what `a` sends reaches `b` as if through a room, JSON going
// through text as on a data connection.
struct Pair
{
    explicit Pair(const std::string& senderId = "peer-a")
    {
        // The message is recorded before it is delivered, and b handles it within the same call,
        // on the thread a sends from. Parsing the dumped text proves that the message survives as
        // text.
        a.transfer.sendControl = [this, senderId](const json& message) {
            const auto text = message.dump();
            wire.add({false, text, {}});
            b.transfer.handleControlMessage(senderId, json::parse(text));
        };
        // The onChunk hook runs after the chunk is recorded but before b gets it. The pointer is
        // valid for the call only as far as this code relies on it, so the bytes are copied for
        // the record.
        a.transfer.sendBinary = [this, senderId](const std::uint8_t* data, size_t size) {
            wire.add({true, {}, Bytes(data, data + size)});
            if (onChunk)
                onChunk();
            b.transfer.handleBinaryChunk(senderId, std::span(data, size));
        };
        a.transfer.bufferedAmount = [this] {
            ++backlog.polls;
            // Read once, so the value that is counted as held is also the value returned, even
            // when the test changes the amount in between.
            const auto amount = backlog.amount.load();
            if (amount > FileTransfer::maxBufferedBytes)
                ++backlog.heldPolls;
            return amount;
        };
    }

    // Queues a file of `size` patterned bytes, named `name`, from a's folder side.
    std::uint32_t queue(const std::string& name, std::uint64_t size, fs::path* written = nullptr)
    {
        const auto path = source.path() / name;
        // The name's length seeds the content, so names of different length get different bytes
        // while "one.bin" and "two.bin" get the same. The file is closed before queueSend looks at
        // its size.
        writeBytes(path, pattern(size, name.size()));
        if (written)
            *written = path;
        return a.transfer.queueSend(path.string());
    }

    static Bytes pattern(std::uint64_t size, size_t seed)
    {
        Bytes bytes(size);
        // i * 31 repeats every 256 bytes, so without i >> 16 all chunks would be alike and a
        // swapped or doubled one would go unnoticed. With seed 8 the first byte of chunk 0 is 56
        // and that of chunk 1 is 57.
        for (std::uint64_t i = 0; i < size; ++i)
            bytes[i] = static_cast<std::uint8_t>((i * 31 + seed * 7 + (i >> 16)) & 0xFF);
        return bytes;
    }

    static void writeBytes(const fs::path& path, const Bytes& bytes)
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    // Waits until the worker has asked several times while the amount was too high, which shows
    // that it is parked and not just about to ask. The count is never reset, so a second wait on
    // the same Pair needs a higher number.
    bool waitHeld(int polls = 3)
    {
        const auto until = std::chrono::steady_clock::now() + waitLimit;
        while (backlog.heldPolls < polls && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return backlog.heldPolls >= polls;
    }

    // Control messages only. One without a transferId reads as 0, which no queued file has, so it
    // is passed over instead of throwing.
    std::vector<std::string> textsFor(std::uint32_t id) const
    {
        std::vector<std::string> texts;
        for (const auto& item : wire.items())
            if (!item.binary && json::parse(item.text).value("transferId", 0u) == id)
                texts.push_back(item.text);
        return texts;
    }

    test::TempDir source;
    Wire wire;
    Backlog backlog;
    std::function<void()> onChunk;
    // The sender a comes last so that it is destroyed first. Its worker is then stopped before b,
    // the wire, the backlog and onChunk go away, all of which its hooks use.
    Member b;
    Member a;
};

// A file that cannot be opened reads as empty, the same as an empty file, so tests also check the
// status, the path or the folder's entries.
Bytes readBytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::string readText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each byte is widened to 32 bits unsigned before the shift, which keeps the top byte out of the
// sign bit. The bytes 0, 0, 1, 2 give 258. The caller must make sure that four bytes follow the
// offset.
std::uint32_t bigEndian(const Bytes& bytes, size_t at)
{
    return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) | (std::uint32_t{bytes[at + 2]} << 8)
           | bytes[at + 3];
}

// The JSON library writes object keys in alphabetical order and without spaces, which is why the
// message can be compared as exact text. The name goes in unescaped, so it must hold no quote,
// backslash or control character.
std::string metaText(const std::string& name, std::uint64_t size, std::uint32_t chunks, std::uint32_t id)
{
    return R"({"chunkSize":65536,"mimeType":"","name":")" + name + R"(","size":)" + std::to_string(size)
           + R"(,"totalChunks":)" + std::to_string(chunks) + R"(,"transferId":)" + std::to_string(id)
           + R"(,"type":"file-meta"})";
}

std::string completeText(std::uint32_t id)
{
    return R"({"transferId":)" + std::to_string(id) + R"(,"type":"file-complete"})";
}

struct SizeCase
{
    std::uint64_t size;
    std::uint32_t chunks;
    std::uint64_t lastChunkData;
    std::vector<std::uint64_t> progress;  // bytes of the reports between the first and the last
};

TEST(FileTransferSend, SizesAroundTheChunkBoundaryArriveWhole)
{
    // Progress is reported after every eighth chunk and when the declared size is reached. So 17
    // chunks report at 8, at 16 and at the end, while exactly 8 chunks report once, since both
    // conditions meet there. An empty file has no chunk and no progress report at all.
    const SizeCase cases[] = {
        {0, 0, 0, {}},
        {1, 1, 1, {1}},
        {chunk - 1, 1, chunk - 1, {chunk - 1}},
        {chunk, 1, chunk, {chunk}},
        {chunk + 1, 2, 1, {chunk + 1}},
        {2 * chunk, 2, chunk, {2 * chunk}},
        {8 * chunk, 8, chunk, {8 * chunk}},
        {8 * chunk + 1, 9, 1, {8 * chunk, 8 * chunk + 1}},
        {17 * chunk - 5, 17, chunk - 5, {8 * chunk, 16 * chunk, 17 * chunk - 5}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE("size " + std::to_string(c.size));
        Pair pair;
        fs::path source;
        const auto id = pair.queue("take.wav", c.size, &source);
        ASSERT_NE(id, 0u);
        ASSERT_TRUE(pair.a.reports.waitFinal(id));
        ASSERT_TRUE(pair.b.reports.waitFinal(id));

        const auto items = pair.wire.items();
        // One file-meta message, the chunks and one file-complete message. Asserted, because the
        // loop below indexes into the list.
        ASSERT_EQ(items.size(), c.chunks + 2u);
        EXPECT_EQ(items.front().text, metaText("take.wav", c.size, c.chunks, id));
        EXPECT_EQ(items.back().text, completeText(id));
        for (std::uint32_t k = 0; k < c.chunks; ++k)
        {
            const auto& item = items[k + 1];
            ASSERT_TRUE(item.binary);
            ASSERT_GE(item.bytes.size(), 8u);
            EXPECT_EQ(bigEndian(item.bytes, 0), id);
            EXPECT_EQ(bigEndian(item.bytes, 4), k);
            // Every chunk but the last must be full. For a size of chunk + 1 the first carries
            // 65536 bytes and the second just 1.
            EXPECT_EQ(item.bytes.size() - 8, k + 1 == c.chunks ? c.lastChunkData : chunk);
        }

        // Both sides are held to the same sequence: a start at 0 bytes, the progress listed in the
        // case, and a final report with the full size.
        std::vector<Step> expected = {{Status::inProgress, 0}};
        for (const auto bytes : c.progress)
            expected.push_back({Status::inProgress, bytes});
        std::vector<Step> sent = expected;
        sent.push_back({Status::done, c.size});
        EXPECT_EQ(pair.a.reports.steps(id), sent);
        expected.push_back({Status::done, c.size});
        EXPECT_EQ(pair.b.reports.steps(id), expected);

        const auto received = pair.b.reports.of(id).back();
        EXPECT_TRUE(received.incoming);
        EXPECT_EQ(received.name, "take.wav");
        EXPECT_EQ(received.size, c.size);
        EXPECT_EQ(fs::path(received.path), pair.b.folderPath() / "take.wav");
        EXPECT_EQ(readBytes(received.path), readBytes(source));
        EXPECT_EQ(pair.b.entries(), std::vector<std::string>{"take.wav"});
        // On the sending side the path stays empty in every report, the last one included; the
        // place of the saved file is told by the receiver's report.
        for (const auto& update : pair.a.reports.of(id))
        {
            EXPECT_FALSE(update.incoming);
            EXPECT_EQ(update.name, "take.wav");
            EXPECT_EQ(update.size, c.size);
            EXPECT_TRUE(update.path.empty());
        }
    }
}

TEST(FileTransferSend, ChunkHeaderIsIdThenIndexBigEndian)
{
    // The id 258 needs two bytes, 01 02, so a header read in the other byte order, or with id and
    // index swapped, would name a transfer nobody announced. Four chunks of 2 bytes make up the 8
    // that were declared.
    Member receiver;
    receiver.transfer.handleControlMessage("p", json{{"type", "file-meta"}, {"transferId", 258}, {"name", "h.bin"},
                                                     {"size", 8}});
    for (std::uint8_t index = 0; index < 4; ++index)
    {
        const Bytes bytes = {0x00, 0x00, 0x01, 0x02, 0x00, 0x00, 0x00, index, 'a', 'b'};
        receiver.transfer.handleBinaryChunk("p", bytes);
    }
    receiver.transfer.handleControlMessage("p", json{{"type", "file-complete"}, {"transferId", 258}});
    ASSERT_TRUE(receiver.reports.waitFinal(258));
    EXPECT_EQ(readText(receiver.folder.path() / "h.bin"), "abababab");
}

TEST(FileTransferSend, NameSentIsTheLastPathComponentInUtf8)
{
    // A file name on disk may hold any bytes, but the JSON library throws when it has to write a
    // string that is no UTF-8. The name must therefore be repaired before the message is built.
    Pair pair;
    const auto path = pair.source.path() / "bad\xFF.bin";
    Pair::writeBytes(path, Bytes(3, 'x'));
    const auto id = pair.a.transfer.queueSend(path.string());
    ASSERT_TRUE(pair.a.reports.waitFinal(id));
    EXPECT_EQ(pair.wire.items().front().text, metaText("bad_.bin", 3, 1, id));

    // Both kinds of slash separate, whatever system the name came from. One letter and a colon at
    // the front is dropped as a drive, but a digit is no drive, so "1:x" keeps its colon. A name
    // with nothing usable left becomes "download".
    const std::pair<const char*, const char*> names[] = {
        {"D:\\a\\b\\c.txt", "c.txt"}, {"D:\\music\\take3.wav", "take3.wav"}, {"../../x.txt", "x.txt"},
        {"dir/", "download"},         {"a/..", "download"},                 {"x\\.", "download"},
        {"", "download"},             {"C:", "download"},                   {"C:notes", "notes"},
        {"1:x", "1:x"},               {"/abs/path/f", "f"},
    };
    for (const auto& [name, safe] : names)
        EXPECT_EQ(FileTransfer::safeFileName(name), safe) << name;
}

TEST(FileTransferSend, BackPressureHoldsChunksOnlyAboveTwoMebibytes)
{
    struct Case
    {
        size_t amount;
        int heldPolls;  // polls answered above the limit before the chunk goes
    };
    // The limit itself still lets a chunk go; one byte more holds it.
    const Case cases[] = {{0, 0}, {FileTransfer::maxBufferedBytes, 0}, {FileTransfer::maxBufferedBytes + 1, 3}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.amount);
        Pair pair;
        std::atomic<int> pollsAtFirstChunk{-1};
        pair.backlog.amount = c.amount;
        // Runs on the worker thread, so the counter is atomic, and the hook is set before the file
        // is queued so that the worker cannot read it half written. Later chunks leave the first
        // value alone.
        pair.onChunk = [&] {
            if (pollsAtFirstChunk < 0)
                pollsAtFirstChunk = pair.backlog.polls.load();
        };
        const auto id = pair.queue("p.bin", 10);
        if (c.heldPolls > 0)
        {
            ASSERT_TRUE(pair.waitHeld(c.heldPolls));
            // The one item is the file-meta message, which is sent without regard to the backlog.
            // Just the chunks wait.
            EXPECT_EQ(pair.wire.items().size(), 1u);
            pair.backlog.amount = FileTransfer::maxBufferedBytes;
        }
        ASSERT_TRUE(pair.a.reports.waitFinal(id));
        EXPECT_EQ(pair.a.reports.of(id).back().status, Status::done);
        // The poll that lets the chunk go comes on top of those that held it. Without a backlog
        // there must be exactly one, taken before the first chunk and not after it.
        EXPECT_GE(pollsAtFirstChunk, c.heldPolls + 1);
        if (c.heldPolls == 0)
            EXPECT_EQ(pollsAtFirstChunk, 1);
    }
}

TEST(FileTransferSend, FilesGoOneAfterAnotherInQueueOrder)
{
    Pair pair;
    // Holding the first file before its first chunk makes sure that the second one is queued while
    // the first is still under way. Otherwise the first could be finished already and the order
    // would prove nothing.
    pair.backlog.amount = FileTransfer::maxBufferedBytes + 1;
    const auto first = pair.queue("one.bin", 3 * chunk);
    const auto second = pair.queue("two.bin", chunk + 7);
    ASSERT_TRUE(pair.waitHeld());
    pair.backlog.amount = 0;
    ASSERT_TRUE(pair.a.reports.waitFinal(second));
    ASSERT_TRUE(pair.a.reports.waitFinal(first));

    std::vector<std::string> order;
    for (const auto& item : pair.wire.items())
        order.push_back(item.binary ? "chunk " + std::to_string(bigEndian(item.bytes, 0) == first ? 1 : 2)
                                    : json::parse(item.text).at("type").get<std::string>() + " "
                                          + (json::parse(item.text).at("transferId") == first ? "1" : "2"));
    // The second file has chunk + 7 bytes and so two chunks. Nothing of it, not even its
    // file-meta, may appear before the first file's file-complete.
    const std::vector<std::string> expected = {"file-meta 1", "chunk 1", "chunk 1",         "chunk 1",
                                               "file-complete 1", "file-meta 2", "chunk 2", "chunk 2",
                                               "file-complete 2"};
    EXPECT_EQ(order, expected);
}

TEST(FileTransferSend, IdsAreNonZeroAndDistinctWhileHeld)
{
    Pair pair;
    // With the worker held, none of the 300 transfers can finish and give its id back, so all the
    // ids must differ at the same time.
    pair.backlog.amount = FileTransfer::maxBufferedBytes + 1;
    const auto path = pair.source.path() / "same.bin";
    Pair::writeBytes(path, Bytes(1, 1));
    std::set<std::uint32_t> ids;
    for (int i = 0; i < 300; ++i)
    {
        const auto id = pair.a.transfer.queueSend(path.string());
        EXPECT_NE(id, 0u);
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 300u);
    pair.a.transfer.cancelAll();
}

TEST(FileTransferSend, CancelMidSendStopsBeforeTheNextChunk)
{
    Pair pair;
    int chunksSent = 0;
    // The amount rises while the fifth chunk is being sent, so the worker is held at its poll
    // before the sixth. The plain counter is enough, since only the worker thread touches it.
    pair.onChunk = [&] {
        if (++chunksSent == 5)
            pair.backlog.amount = FileTransfer::maxBufferedBytes + 1;
    };
    const auto id = pair.queue("big.bin", 20 * chunk);
    ASSERT_TRUE(pair.waitHeld());
    pair.a.transfer.cancelAll();
    ASSERT_TRUE(pair.a.reports.waitFinal(id));
    // The final report counts all 5 chunks sent, although no progress report was due before the
    // eighth. The wire holds file-meta and those 5 chunks.
    EXPECT_EQ(pair.a.reports.steps(id).back(), (Step{Status::cancelled, 5 * chunk}));
    EXPECT_EQ(pair.wire.items().size(), 6u);
    EXPECT_EQ(pair.textsFor(id).size(), 1u) << "no file-complete";

    // The receiver still holds it until it is cancelled there too, and then leaves nothing.
    EXPECT_EQ(pair.b.entries(), std::vector<std::string>{"big.bin.part"});
    pair.b.transfer.cancelAll();
    EXPECT_EQ(pair.b.reports.steps(id).back(), (Step{Status::cancelled, 5 * chunk}));
    EXPECT_TRUE(pair.b.entries().empty());
}

TEST(FileTransferSend, CancelledWhileQueuedPutsNothingOnTheWire)
{
    Pair pair;
    pair.backlog.amount = FileTransfer::maxBufferedBytes + 1;
    const auto sending = pair.queue("first.bin", 2 * chunk);
    const auto queued = pair.queue("second.bin", 10);
    ASSERT_TRUE(pair.waitHeld());
    pair.a.transfer.cancelAll();
    ASSERT_TRUE(pair.a.reports.waitFinal(queued));
    // The first file had started, so it reports its start and then the cancellation. The queued
    // one had not, so its cancellation is its only report. The single item on the wire is the
    // first file's file-meta.
    EXPECT_EQ(pair.a.reports.steps(sending), (std::vector<Step>{{Status::inProgress, 0}, {Status::cancelled, 0}}));
    EXPECT_EQ(pair.a.reports.steps(queued), (std::vector<Step>{{Status::cancelled, 0}}));
    EXPECT_TRUE(pair.textsFor(queued).empty());
    EXPECT_EQ(pair.wire.items().size(), 1u);
}

TEST(FileTransferSend, StoppingCancelsTheFileBeingSentAndDropsTheQueue)
{
    Pair pair;
    pair.backlog.amount = FileTransfer::maxBufferedBytes + 1;
    const auto path = pair.source.path() / "f.bin";
    Pair::writeBytes(path, Bytes(10, 1));
    Reports reports;
    std::uint32_t sending = 0;
    std::uint32_t queued = 0;
    {
        // The inner scope ends the transfer while the reports outlive it, as the last report is
        // made during destruction. The send hooks are left unset because no wire is checked here.
        FileTransfer transfer;
        transfer.onUpdate = [&](const Update& u) { reports.add(u); };
        transfer.bufferedAmount = [&] { return pair.backlog.amount.load(); };
        sending = transfer.queueSend(path.string());
        queued = transfer.queueSend(path.string());
        // Any report will do, because it can come only from the first file. Without this wait the
        // transfer could be destroyed before the worker had started.
        ASSERT_TRUE(reports.waitUntil([](const auto& all) { return !all.empty(); }));
    }
    EXPECT_EQ(reports.steps(sending), (std::vector<Step>{{Status::inProgress, 0}, {Status::cancelled, 0}}));
    // Unlike cancelAll(), which reports queued files as cancelled, destruction drops them without
    // a report.
    EXPECT_TRUE(reports.of(queued).empty());
}

TEST(FileTransferSend, FilesThatChangeAfterQueueing)
{
    struct Case
    {
        const char* why;
        std::function<void(const fs::path&)> change;
        std::vector<Step> steps;
        std::string error;
        size_t wireItems;
        std::uint64_t receivedBytes;
    };
    const std::uint64_t size = 3 * chunk;
    // The size is fixed when the file is queued, but the file is opened when its turn comes. Cut
    // to chunk + 10 bytes, it yields one full chunk and then too little for the second, so the
    // error comes at 65536 bytes with two items on the wire. Grown to five chunks, it is still
    // sent as the three announced.
    const Case cases[] = {
        {"vanished", [](const fs::path& p) { fs::remove(p); }, {{Status::error, 0}}, "Cannot open file", 0, 0},
        {"shrank", [](const fs::path& p) { fs::resize_file(p, chunk + 10); },
         {{Status::inProgress, 0}, {Status::error, chunk}}, "Cannot read file", 2, 0},
        {"grew", [](const fs::path& p) { fs::resize_file(p, 5 * chunk); },
         {{Status::inProgress, 0}, {Status::inProgress, size}, {Status::done, size}}, "", 5, size},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.why);
        Pair pair;
        // The small gate file is held before its chunk, so the file under test stays queued and
        // unopened while the case changes it.
        pair.backlog.amount = FileTransfer::maxBufferedBytes + 1;
        const auto gate = pair.queue("gate.bin", 1);
        fs::path path;
        const auto id = pair.queue("changed.bin", size, &path);
        const auto original = readBytes(path);
        ASSERT_TRUE(pair.waitHeld());
        c.change(path);
        pair.backlog.amount = 0;
        ASSERT_TRUE(pair.a.reports.waitFinal(gate));
        ASSERT_TRUE(pair.a.reports.waitFinal(id));
        EXPECT_EQ(pair.a.reports.steps(id), c.steps);
        EXPECT_EQ(pair.a.reports.of(id).back().error, c.error);
        // The gate file accounts for three items: its file-meta, one chunk and file-complete.
        EXPECT_EQ(pair.wire.items().size() - 3, c.wireItems);
        const auto received = pair.b.reports.of(id);
        if (c.error.empty())
        {
            ASSERT_FALSE(received.empty());
            EXPECT_EQ(received.back().status, Status::done);
            EXPECT_EQ(readBytes(received.back().path), original);
        }
        else if (c.wireItems > 0)
        {
            // Without "file-complete" the receiver never takes the short file for the whole one.
            EXPECT_EQ(received.back(), (Update{id, true, Status::inProgress, "changed.bin", size, c.receivedBytes}));
        }
    }
}

TEST(FileTransferSend, UnreadableSizeQueuesNothing)
{
    Pair pair;
    test::LogWatch log;
    const auto missing = (pair.source.path() / "missing.wav").string();
    EXPECT_EQ(pair.a.transfer.queueSend(missing), 0u);
    EXPECT_EQ(pair.a.transfer.queueSend(pair.source.path().string()), 0u) << "a folder";
    const auto warnings = log.texts("file: cannot stat '" + missing + "': ");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("No such file"), std::string::npos);
    // Gives the worker time to do something it should not. Checked at once, the empty lists below
    // would prove little.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(pair.a.reports.all().empty());
    EXPECT_TRUE(pair.wire.items().empty());
}

TEST(FileTransferSend, MissingHooksAreSkipped)
{
    test::TempDir dir;
    Pair::writeBytes(dir.path() / "f.bin", Bytes(2 * chunk, 9));
    Reports reports;
    // Just the report hook is set. The file is still read to its end and reported as done, with no
    // backlog taken for an empty one and both kinds of message dropped.
    FileTransfer onlyReports;
    onlyReports.onUpdate = [&](const Update& u) { reports.add(u); };
    const auto id = onlyReports.queueSend((dir.path() / "f.bin").string());
    ASSERT_TRUE(reports.waitFinal(id));
    EXPECT_EQ(reports.steps(id).back(), (Step{Status::done, 2 * chunk}));
}

TEST(FileTransferSend, LogLinesOfASentAndReceivedFile)
{
    test::LogWatch log;
    std::string ids;
    std::string saved;
    {
        // The scope also closes the Pair before the log is read. The received line stands before
        // the sent line because b saves the file inside the call that delivers file-complete.
        Pair pair;
        pair.backlog.amount = FileTransfer::maxBufferedBytes + 1;
        ids = std::to_string(pair.queue("song.flac", 5));
        ASSERT_TRUE(pair.waitHeld());
        pair.backlog.amount = 0;
        ASSERT_TRUE(pair.a.reports.waitFinal(std::stoul(ids)));
        saved = (pair.b.folderPath() / "song.flac").string();
    }
    // The sender's worker is joined by now, so its last line is written.
    EXPECT_EQ(log.texts("file: "), (std::vector<std::string>{"file: queued send 'song.flac' (5 bytes, id " + ids + ")",
                                                             "file: received 'song.flac' -> " + saved,
                                                             "file: sent 'song.flac' (id " + ids + ")"}));
}

// Messages a hand-driven receiver gets from member "peer-a" unless told otherwise.
json meta(std::uint64_t size, const std::string& name = "f.bin", std::uint32_t id = 7)
{
    // The chunk count stays 1 whatever the size. Tests that deliver ten chunks still complete, so
    // the receiver goes by the size and the chunk order and not by this field.
    return {{"type", "file-meta"}, {"transferId", id}, {"name", name}, {"size", size}, {"totalChunks", 1},
            {"chunkSize", 65536}, {"mimeType", ""}};
}

json complete(std::uint32_t id = 7)
{
    return {{"type", "file-complete"}, {"transferId", id}};
}

Bytes chunkOf(std::uint32_t index, const std::string& data, std::uint32_t id = 7)
{
    Bytes bytes(8 + data.size());
    for (int i = 0; i < 4; ++i)
    {
        // Writes both numbers high byte first, as bigEndian() reads them: the shifts are 24, 16, 8
        // and 0, and the cast keeps the low byte. An id of 258 becomes 0, 0, 1, 2.
        bytes[i] = static_cast<std::uint8_t>(id >> (24 - 8 * i));
        bytes[4 + i] = static_cast<std::uint8_t>(index >> (24 - 8 * i));
    }
    std::copy(data.begin(), data.end(), bytes.begin() + 8);
    return bytes;
}

// A receiver driven by hand, with short ways to say what member "peer-a" sends.
struct Receiver : Member
{
    void message(const json& m, const std::string& from = "peer-a") { transfer.handleControlMessage(from, m); }
    void data(std::uint32_t index, const std::string& text, const std::string& from = "peer-a")
    {
        // The id is always 7 here, the default of meta() and complete(). Tests with several
        // transfers build their chunks with chunkOf() and pass them on directly.
        transfer.handleBinaryChunk(from, chunkOf(index, text));
    }
};

enum class Answer
{
    none,
    accept,
    decline
};

TEST(FileTransferReceive, ApprovalAndAnswersBeforeAndAfterCompletion)
{
    struct Case
    {
        const char* why;
        bool approval;
        Answer answer;
        bool early;  // after 5 of the 10 chunks, else after "file-complete"
        std::vector<Step> steps;
        bool saved;
        bool partLeft;
    };
    using S = Status;
    // Ten chunks of 100 bytes report at the eighth and at the last. While approval is open, the
    // full size appears twice, once for the last chunk and once for file-complete. An early accept
    // adds a report of its own at 500 bytes and turns the later ones into inProgress. Declining a
    // file already saved changes nothing.
    const Case cases[] = {
        {"no approval", false, Answer::none, false,
         {{S::inProgress, 0}, {S::inProgress, 800}, {S::inProgress, 1000}, {S::done, 1000}}, true, false},
        {"no approval, accept does nothing", false, Answer::accept, true,
         {{S::inProgress, 0}, {S::inProgress, 800}, {S::inProgress, 1000}, {S::done, 1000}}, true, false},
        {"no approval, early decline", false, Answer::decline, true, {{S::inProgress, 0}, {S::cancelled, 500}}, false,
         false},
        {"no approval, decline after the file is saved", false, Answer::decline, false,
         {{S::inProgress, 0}, {S::inProgress, 800}, {S::inProgress, 1000}, {S::done, 1000}}, true, false},
        {"approval, no answer", true, Answer::none, false,
         {{S::waiting, 0}, {S::waiting, 800}, {S::waiting, 1000}, {S::waiting, 1000}}, false, true},
        {"approval, early accept", true, Answer::accept, true,
         {{S::waiting, 0}, {S::inProgress, 500}, {S::inProgress, 800}, {S::inProgress, 1000}, {S::done, 1000}}, true,
         false},
        {"approval, accept after completion", true, Answer::accept, false,
         {{S::waiting, 0}, {S::waiting, 800}, {S::waiting, 1000}, {S::waiting, 1000}, {S::done, 1000}}, true, false},
        {"approval, early decline", true, Answer::decline, true, {{S::waiting, 0}, {S::cancelled, 500}}, false, false},
        {"approval, decline after completion", true, Answer::decline, false,
         {{S::waiting, 0}, {S::waiting, 800}, {S::waiting, 1000}, {S::waiting, 1000}, {S::cancelled, 1000}}, false,
         false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.why);
        Receiver r;
        r.transfer.requireApproval = c.approval;
        std::string content;
        for (int i = 0; i < 10; ++i)
            content += std::string(100, static_cast<char>('a' + i));
        const auto answer = [&] {
            if (c.answer == Answer::accept)
                r.transfer.accept(7);
            if (c.answer == Answer::decline)
                r.transfer.decline(7);
        };
        r.message(meta(1000, "take.wav"));
        for (std::uint32_t k = 0; k < 10; ++k)
        {
            // Chunks 0 to 4 are in, which is 500 bytes. After an early decline the other chunks
            // and file-complete still arrive, as they would from a sender that does not know, and
            // must cause no further report.
            if (k == 5 && c.early)
                answer();
            r.data(k, content.substr(k * 100, 100));
        }
        r.message(complete());
        if (!c.early)
            answer();
        EXPECT_EQ(r.reports.steps(7), c.steps);
        const auto last = r.reports.of(7).back();
        // A path is reported exactly when the file has its final name. A file still waiting is
        // complete on disk but sits under ".part", and its report names no path.
        EXPECT_EQ(last.path.empty(), !c.saved);
        if (c.saved)
        {
            EXPECT_EQ(fs::path(last.path), r.folderPath() / "take.wav");
            EXPECT_EQ(readText(last.path), content);
        }
        EXPECT_EQ(fs::exists(r.folder.path() / "take.wav"), c.saved);
        EXPECT_EQ(fs::exists(r.folder.path() / "take.wav.part"), c.partLeft);
    }
}

TEST(FileTransferReceive, ApprovalLogLines)
{
    Receiver r;
    r.transfer.requireApproval = true;
    test::LogWatch log;
    r.message(meta(1, "a.txt", 7));
    r.transfer.handleBinaryChunk("peer-a", chunkOf(0, "x", 7));
    r.message(complete(7));
    // The line depends on the moment of the answer. Here the data is complete, so accepting saves
    // the file and the log gives its place; for the next file no data has come yet, so the log
    // gives the id.
    r.transfer.accept(7);
    r.message(meta(1, "b.txt", 8));
    r.transfer.accept(8);
    r.message(meta(1, "c.txt", 9));
    r.transfer.decline(9);
    EXPECT_EQ(log.texts("file: "),
              (std::vector<std::string>{"file: accepted 'a.txt' -> " + (r.folderPath() / "a.txt").string(),
                                        "file: accepted 'b.txt' (id 8)", "file: declined 'c.txt' (id 9)"}));
}

TEST(FileTransferReceive, HostileInputChangesNothing)
{
    struct Case
    {
        const char* why;
        std::function<void(Receiver&)> act;
        std::vector<Step> steps;  // of transfer 7
        std::vector<std::string> entries;
        std::string content;  // of the one saved file, if any
        std::string error;
    };
    using S = Status;
    const std::vector<Step> none;
    // The reports of an ordinary 6-byte file in one or two chunks. A case that ends with this list
    // shows that the bad input in it left no trace.
    const std::vector<Step> saved6 = {{S::inProgress, 0}, {S::inProgress, 6}, {S::done, 6}};
    const Case cases[] = {
        {"chunk for an unknown id", [](Receiver& r) { r.data(0, "abc"); }, none, {}, "", ""},
        {"values too short for a chunk",
         [](Receiver& r) {
             r.message(meta(3));
             const auto header = chunkOf(0, "");
             // Tries every length from 0 to 7, each shorter than the 8-byte header. None may be
             // taken as a chunk, and none may end the transfer before file-complete does.
             for (size_t n = 0; n < header.size(); ++n)
                 r.transfer.handleBinaryChunk("peer-a", std::span(header.data(), n));
             r.message(complete());
         },
         {{S::inProgress, 0}, {S::error, 0}}, {}, "", "Incomplete file"},
        {"unusable transfer ids",
         [](Receiver& r) {
             // 4294967296 is one more than 32 bits hold and would turn into 0 if it were simply
             // cut. The null entry stands for a message without the field, which is removed below.
             for (const json id : {json(), json(0), json("7"), json(-7), json(4294967296ull), json(7.5), json::array()})
             {
                 auto m = meta(3);
                 m["transferId"] = id;
                 if (id.is_null())
                     m.erase("transferId");
                 r.message(m);
             }
         },
         none, {}, "", ""},
        {"messages that are no objects or of no file type",
         [](Receiver& r) {
             for (const json m : {json::array({"file-meta", 7}), json("file-meta"), json(7), json()})
                 r.message(m);
             auto m = meta(3);
             m["type"] = 5;
             r.message(m);
             m["type"] = "peer-info";
             r.message(m);
         },
         none, {}, "", ""},
        {"name of another type",
         [](Receiver& r) {
             auto m = meta(6);
             m["name"] = 5;
             r.message(m);
             r.data(0, "abcdef");
             r.message(complete());
         },
         saved6, {"download"}, "abcdef", ""},
        {"size of another type means the size is unknown",
         [](Receiver& r) {
             auto m = meta(0);
             // Without a usable size there is no total to reach, so each chunk is reported and
             // file-complete alone decides that the file is whole. The text "3" is not read as a
             // number, or the 4 bytes would be refused.
             m["size"] = "3";
             r.message(m);
             r.data(0, "abcd");
             r.message(complete());
         },
         {{S::inProgress, 0}, {S::inProgress, 4}, {S::done, 4}}, {"f.bin"}, "abcd", ""},
        {"negative size means the size is unknown",
         [](Receiver& r) {
             auto m = meta(0);
             m["size"] = -3;
             r.message(m);
             r.data(0, "abcd");
             r.message(complete());
         },
         {{S::inProgress, 0}, {S::inProgress, 4}, {S::done, 4}}, {"f.bin"}, "abcd", ""},
        {"chunks out of order",
         [](Receiver& r) {
             r.message(meta(6));
             // The early chunk is dropped, not kept for later: chunk 1 has to be sent again after
             // chunk 0. A wrong index does not end the transfer.
             r.data(1, "def");
             r.data(0, "abc");
             r.data(1, "def");
             r.message(complete());
         },
         saved6, {"f.bin"}, "abcdef", ""},
        {"duplicate chunk",
         [](Receiver& r) {
             r.message(meta(6));
             r.data(0, "abc");
             r.data(0, "abc");
             r.data(1, "def");
             r.message(complete());
         },
         saved6, {"f.bin"}, "abcdef", ""},
        {"chunk larger than a chunk holds",
         [](Receiver& r) {
             r.message(meta(70000));
             r.data(0, std::string(chunk + 1, 'x'));
             r.message(complete());
         },
         {{S::inProgress, 0}, {S::error, 0}}, {}, "", "Incomplete file"},
        {"data past the declared size",
         [](Receiver& r) {
             r.message(meta(4));
             r.data(0, "abc");
             // 3 + 2 is more than the 4 declared, so the whole chunk is refused and not cut to
             // fit. The count stays at 3, and file-complete then finds the file incomplete.
             r.data(1, "de");
             r.message(complete());
         },
         {{S::inProgress, 0}, {S::error, 3}}, {}, "", "Incomplete file"},
        {"file-complete before all data",
         [](Receiver& r) {
             r.message(meta(6));
             r.data(0, "abc");
             r.message(complete());
             // The transfer ended with the error, so its id is no longer held. The missing data
             // comes too late, and neither message brings a second report.
             r.data(1, "def");
             r.message(complete());
         },
         {{S::inProgress, 0}, {S::error, 3}}, {}, "", "Incomplete file"},
        {"chunk after file-complete while waiting",
         [](Receiver& r) {
             r.transfer.requireApproval = true;
             r.message(meta(6));
             r.data(0, "abcdef");
             r.message(complete());
             // With file-complete received, the file is closed to more data even though the user
             // has not answered. The repeated file-complete is not reported again.
             r.data(1, "xyz");
             r.message(complete());
             r.transfer.accept(7);
         },
         {{S::waiting, 0}, {S::waiting, 6}, {S::waiting, 6}, {S::done, 6}}, {"f.bin"}, "abcdef", ""},
        {"repeated file-meta changes nothing",
         [](Receiver& r) {
             r.message(meta(6));
             r.message(meta(99, "other.bin"));
             // The id belongs to the first announcement while it is held, whoever repeats it.
             // Neither the name, the size nor the owner may change.
             r.message(meta(99, "other.bin"), "peer-b");
             r.data(0, "abcdef");
             r.message(complete());
         },
         {{S::inProgress, 0}, {S::inProgress, 6}, {S::done, 6}}, {"f.bin"}, "abcdef", ""},
        {"another member's chunks and file-complete",
         [](Receiver& r) {
             r.message(meta(6));
             r.data(0, "evil!!", "peer-b");
             r.message(complete(), "peer-b");
             r.data(0, "abcdef");
             r.data(1, "", "peer-b");
             r.message(complete());
         },
         saved6, {"f.bin"}, "abcdef", ""},
        {"file-complete with an id of another type",
         [](Receiver& r) {
             r.message(meta(6));
             r.data(0, "abcdef");
             auto m = complete();
             m["transferId"] = "7";
             r.message(m);
             r.message(complete());
         },
         saved6, {"f.bin"}, "abcdef", ""},
        {"answers for ids not held",
         [](Receiver& r) {
             r.transfer.accept(7);
             r.transfer.decline(7);
             r.transfer.cancel(7);
         },
         none, {}, "", ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.why);
        Receiver r;
        c.act(r);
        EXPECT_EQ(r.reports.steps(7), c.steps);
        EXPECT_EQ(r.entries(), c.entries);
        // Catches a bad id that was accepted after conversion to some other number, which the
        // check on transfer 7 alone would miss.
        for (const auto& update : r.reports.all())
            EXPECT_EQ(update.transferId, 7u);
        if (!c.steps.empty())
            EXPECT_EQ(r.reports.of(7).back().error, c.error);
        if (!c.entries.empty())
            EXPECT_EQ(readText(r.folder.path() / c.entries.front()), c.content);
    }
}

TEST(FileTransferReceive, RefusedInputIsLoggedOncePerTransferAtWarnLevel)
{
    Receiver r;
    test::LogWatch log;
    r.message(meta(6));
    // Index 3 is refused five times because 0 is due, yet just one line may appear, so a sender
    // cannot fill the log. The chunk from the other member is a different refusal and gets its own
    // line.
    for (int i = 0; i < 5; ++i)
        r.data(3, "abc");
    r.data(0, "abc", "peer-b");
    const auto warnings = [&] {
        std::vector<std::string> texts;
        for (const auto& entry : log.entries())
            if (entry.tag == "WARN")
                texts.push_back(entry.text);
        return texts;
    }();
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "file: refusing a chunk of 'f.bin' (id 7): index 3 where 0 was due",
                            "file: ignoring a chunk for transfer 7 from peer-b, which did not announce it"}));
}

TEST(FileTransferReceive, IncomingTransfersAreBoundedPerSenderAndInAll)
{
    Receiver r;
    test::LogWatch log;
    const auto perSender = static_cast<std::uint32_t>(FileTransfer::maxIncomingPerSender);
    const auto limit = static_cast<std::uint32_t>(FileTransfer::maxIncomingTransfers);
    // Gives the error text only when the refusal is the single report for that id. A transfer that
    // started and failed later yields an empty string and so fails the comparison.
    const auto refused = [&](std::uint32_t id) {
        const auto updates = r.reports.of(id);
        return updates.size() == 1 && updates[0].status == Status::error ? updates[0].error : std::string();
    };

    // One member that never finishes its files holds only its own share.
    for (std::uint32_t id = 1; id <= perSender + 1; ++id)
        r.message(meta(1, "f.bin", id));
    EXPECT_EQ(refused(perSender + 1), "Too many files at once from this member");
    EXPECT_GE(log.find("WARN", "file: refusing 'f.bin' (id 5, 1 bytes) from peer-a: Too many files at once from this "
                               "member"),
              0);
    // Relayed files are counted by the member the host names in "from".
    auto relayed = meta(1, "f.bin", 100);
    // The message comes in through peer-a, whose share is used up, but is counted for peer-c and
    // accepted. Counting by the connection would let one relaying host block everybody.
    relayed["from"] = "peer-c";
    r.message(relayed);
    EXPECT_EQ(r.reports.steps(100), (std::vector<Step>{{Status::inProgress, 0}}));

    // Other members fill the rest of the room's bound; beyond it every offer is refused.
    std::uint32_t id = 200;
    // The whole-number division gives each pretended member its full share: with 4 per sender,
    // rounds 0 to 3 use member-0 and rounds 4 to 7 use member-1. The ".part" files in the folder
    // show how many transfers are held.
    for (int member = 0; r.entries().size() < limit; ++member)
        r.message(meta(1, "f.bin", ++id), "member-" + std::to_string(member / perSender));
    r.message(meta(1, "f.bin", ++id), "late-member");
    EXPECT_EQ(refused(id), "Too many files arriving at once");
    EXPECT_EQ(r.entries().size(), limit);

    // A finished file frees its place.
    r.transfer.handleBinaryChunk("peer-a", chunkOf(0, "x", 1));
    r.message(complete(1));
    r.message(meta(1, "f.bin", 999), "late-member");
    EXPECT_EQ(r.reports.steps(999), (std::vector<Step>{{Status::inProgress, 0}}));
    // Cancelling removes the ".part" file of every open transfer, so what is left is the one
    // finished file.
    r.transfer.cancelAll();
    EXPECT_EQ(r.entries(), std::vector<std::string>{"f.bin"});
}

TEST(FileTransferReceive, UnknownSizeTakesEveryChunkInOrder)
{
    Receiver r;
    r.transfer.requireApproval = true;
    auto m = meta(0);
    m.erase("size");
    r.message(m);
    std::string content;
    for (std::uint32_t k = 0; k < 3; ++k)
    {
        const std::string piece(chunk, static_cast<char>('a' + k));
        r.data(k, piece);
        content += piece;
    }
    // Chunk 3 is due, so index 5 is refused, and the next one is a byte too large. Neither ends
    // the transfer or uses up the index, and the short chunk 3 that follows is accepted.
    r.data(5, "out of order");
    r.data(3, std::string(chunk + 1, 'x'));
    r.data(3, "end");
    content += "end";
    r.message(complete());
    r.transfer.accept(7);
    using S = Status;
    // One report for file-meta, one for each of the four accepted chunks, one for file-complete
    // and one for the acceptance. The final size is 3 * 65536 + 3 = 196611 bytes.
    EXPECT_EQ(r.reports.steps(7), (std::vector<Step>{{S::waiting, 0},
                                                     {S::waiting, chunk},
                                                     {S::waiting, 2 * chunk},
                                                     {S::waiting, 3 * chunk},
                                                     {S::waiting, 3 * chunk + 3},
                                                     {S::waiting, 3 * chunk + 3},
                                                     {S::done, 3 * chunk + 3}}));
    EXPECT_EQ(readText(r.folder.path() / "f.bin"), content);
}

// A volume of `capacity` bytes whose free space is `free` less what the download folder now
// holds, standing in for the real one while it lives.
class FakeVolume
{
public:
    FakeVolume(const fs::path& folder, std::uint64_t capacity, std::uint64_t free)
        : folder_(folder), capacity_(capacity), free_(free)
    {
        // The query is shared by the whole process and keeps a pointer to this object, so the
        // destructor has to take it out again and two of these must not overlap.
        setVolumeSpaceQuery([this](const std::string&) {
            std::uint64_t held = 0;
            for (const auto& entry : fs::directory_iterator(folder_))
                held += entry.is_regular_file() ? entry.file_size() : 0;
            const std::uint64_t free = free_;
            // The numbers are unsigned, so a plain subtraction would turn an overfull volume into
            // an enormous free space. It is stopped at 0 instead.
            return VolumeSpace{capacity_, free > held ? free - held : 0};
        });
    }
    ~FakeVolume() { setVolumeSpaceQuery({}); }
    // Another program writes to the volume.
    void take(std::uint64_t bytes) { free_ -= bytes; }

private:
    fs::path folder_;
    std::uint64_t capacity_;
    std::atomic<std::uint64_t> free_;
};

constexpr std::uint64_t gib = std::uint64_t{1} << 30;

TEST(FileTransferReceive, FilesThatWouldEatIntoTheReservedSpaceAreRefused)
{
    // The reserve is 5 % of the volume, but never less than 1 GiB.
    EXPECT_EQ(FileTransfer::reservedSpace(0), gib);
    EXPECT_EQ(FileTransfer::reservedSpace(20 * gib), gib);
    EXPECT_EQ(FileTransfer::reservedSpace(100 * gib), 5 * gib);
    // Whole numbers make the order count: dividing first gives 54975581385 bytes, multiplying
    // first would give 3 more. The expected value is written in the order that matches. At 20 GiB
    // the 5 % and the floor are equal.
    EXPECT_EQ(FileTransfer::reservedSpace(1024 * gib), 1024 * gib / 100 * 5);

    struct Case
    {
        const char* why;
        std::uint64_t size;  // 0: not declared
        bool taken;
    };
    struct Volume
    {
        const char* why;
        std::uint64_t capacity;
        std::uint64_t free;
        const char* refusal;
        std::vector<Case> cases;
    };
    // A later file must fit beside the reserve and what earlier ones still expect.
    const Volume volumes[] = {
        {"100 GiB, 8 GiB free",
         100 * gib,
         8 * gib,
         "Not enough free space in download folder (5.0 GiB is kept free)",
         {{"a terabyte", std::uint64_t{1} << 40, false},
          {"larger than any disk", std::uint64_t{1} << 62, false},
          {"the free space, reserve and all", 8 * gib, false},
          {"one byte more than the reserve leaves", 3 * gib + 1, false},
          {"nearly all the reserve leaves", 3 * gib - 1000, true},
          {"one of unknown size while some is left", 0, true},
          {"one that would take 1 byte of the reserve", 1001, false},
          {"one that fits exactly beside it", 1000, true}}},
        {"16 GiB, 10 bytes beside the 1 GiB floor",
         16 * gib,
         gib + 10,
         "Not enough free space in download folder (1.0 GiB is kept free)",
         {{"11 bytes", 11, false}, {"10 bytes", 10, true}, {"unknown size once none is left", 0, false}}},
    };
    for (const auto& volume : volumes)
    {
        SCOPED_TRACE(volume.why);
        Receiver r;
        FakeVolume fake(r.folder.path(), volume.capacity, volume.free);
        std::uint32_t id = 0;
        for (const auto& c : volume.cases)
        {
            SCOPED_TRACE(c.why);
            ++id;
            // Files accepted earlier stay open through the volume's list, so the order of the
            // cases matters. Own ids and names keep a refusal from having any cause but the space.
            auto m = meta(c.size, "f" + std::to_string(id) + ".bin", id);
            if (c.size == 0)
                m.erase("size");
            r.message(m);
            const auto updates = r.reports.of(id);
            ASSERT_EQ(updates.size(), 1u);
            EXPECT_EQ(updates[0].status, c.taken ? Status::inProgress : Status::error);
            EXPECT_EQ(updates[0].error, c.taken ? "" : volume.refusal);
            EXPECT_EQ(fs::exists(r.folder.path() / ("f" + std::to_string(id) + ".bin.part")), c.taken);
        }
    }
}

TEST(FileTransferReceive, ChunksThatWouldEatIntoTheReservedSpaceEndTheTransfer)
{
    struct Case
    {
        const char* why;
        std::uint64_t declared;       // 0: not declared
        std::uint64_t takenByOthers;  // by another program once two chunks are in
        std::vector<Step> steps;      // every chunk reports when no size is declared
    };
    using S = Status;
    // 16 GiB with four chunks free beside the 1 GiB reserve.
    const Case cases[] = {
        {"a size that is not declared", 0, 0,
         {{S::inProgress, 0}, {S::inProgress, chunk}, {S::inProgress, 2 * chunk}, {S::inProgress, 3 * chunk},
          {S::inProgress, 4 * chunk}, {S::error, 4 * chunk}}},
        {"free space shrinking under the transfer", 4 * chunk, chunk + 1, {{S::inProgress, 0}, {S::error, 2 * chunk}}},
        {"a declared size that fits, then chunks past it", 2 * chunk, 0,
         {{S::inProgress, 0}, {S::inProgress, 2 * chunk}, {S::done, 2 * chunk}}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.why);
        Receiver r;
        FakeVolume fake(r.folder.path(), 16 * gib, gib + 4 * chunk);
        test::LogWatch log;
        auto m = meta(c.declared);
        if (c.declared == 0)
            m.erase("size");
        r.message(m);
        for (std::uint32_t k = 0; k < 6; ++k)
        {
            if (k == 2)
                fake.take(c.takenByOthers);
            r.data(k, std::string(chunk, 'z'));
        }
        r.message(complete());
        EXPECT_EQ(r.reports.steps(7), c.steps);
        const auto last = r.reports.of(7).back();
        if (last.status == S::error)
        {
            EXPECT_EQ(last.error, "Not enough free space in download folder (1.0 GiB is kept free)");
            EXPECT_TRUE(r.entries().empty());
            // More chunks arrive after the one that ended the transfer, but they find no transfer
            // and add no further line.
            EXPECT_EQ(log.texts("file: stopping 'f.bin' (id 7) after ").size(), 1u);
        }
        else
        {
            EXPECT_EQ(fs::file_size(r.folder.path() / "f.bin"), c.declared);
        }
    }
}

TEST(FileTransferReceive, ASenderThatLeavesEndsItsTransfers)
{
    Receiver r;
    test::LogWatch log;
    r.transfer.requireApproval = true;
    r.message(meta(6, "a.bin", 1));  // waiting for the user
    r.transfer.handleBinaryChunk("peer-a", chunkOf(0, "abc", 1));
    // Approval is decided when file-meta arrives, so switching it off here leaves transfer 1
    // waiting and applies to the ones announced from now on.
    r.transfer.requireApproval = false;
    r.message(meta(6, "b.bin", 2));  // receiving
    r.message(meta(6, "c.bin", 3), "peer-b");
    auto relayed = meta(6, "d.bin", 4);
    // The host delivers this one, but "from" makes peer-a its owner. It must end with peer-a's own
    // files although the host stays.
    relayed["from"] = "peer-a";
    r.message(relayed, "host");

    r.transfer.senderLeft("peer-a");
    for (const std::uint32_t id : {1u, 2u, 4u})
    {
        SCOPED_TRACE(id);
        const auto last = r.reports.of(id).back();
        EXPECT_EQ(last.status, Status::error);
        EXPECT_EQ(last.error, "Sender left the room");
    }
    EXPECT_EQ(r.reports.of(1).back().bytes, 3u);
    EXPECT_GE(log.find("info", "file: 'a.bin' (id 1) ended: peer-a left after 3 bytes"), 0);
    EXPECT_EQ(r.entries(), std::vector<std::string>{"c.bin.part"});

    // The other member's file is untouched and completes; late data of the one gone is ignored.
    r.transfer.handleBinaryChunk("peer-a", chunkOf(1, "def", 1));
    r.transfer.handleBinaryChunk("peer-b", chunkOf(0, "abcdef", 3));
    r.message(complete(3), "peer-b");
    r.message(complete(1));
    EXPECT_EQ(r.reports.of(3).back().status, Status::done);
    EXPECT_EQ(r.entries(), std::vector<std::string>{"c.bin"});
    // A member without transfers may leave as well; nothing is reported for the others.
    r.transfer.senderLeft("nobody");
    EXPECT_EQ(r.reports.steps(1), (std::vector<Step>{{Status::waiting, 0}, {Status::error, 3}}));
}

TEST(FileTransferReceive, ReceivedNamesAreSavedSafelyInsideTheFolder)
{
    // The folders go first, then a drive prefix, then forbidden characters are replaced.
    // "x:y?.txt" loses its "x:", but two letters are no drive, so "ab:y?.txt" keeps them and gets
    // an underscore. In "sub/dir\c:d" the prefix does not lead the text, so the "c" stays.
    const std::pair<std::string, std::string> cases[] = {
        {"../../evil.txt", "evil.txt"},
        {"", "download"},
        {".", "download"},
        {"..", "download"},
        {"C:\\Users\\ana\\notes.txt", "notes.txt"},
        {"/etc/passwd", "passwd"},
        {"CON.txt", "_CON.txt"},
        {"a\nb.txt", "a_b.txt"},
        {"x:y?.txt", "y_.txt"},
        {"ab:y?.txt", "ab_y_.txt"},
        {"sub/dir\\c:d", "c_d"},
        {"trail. ", "trail"},
        {std::string(300, 'a') + ".wav", std::string(196, 'a') + ".wav"},
    };
    for (const auto& [sent, saved] : cases)
    {
        SCOPED_TRACE(sent);
        Receiver r;
        r.message(meta(2, sent));
        r.data(0, "ok");
        r.message(complete());
        const auto last = r.reports.of(7).back();
        ASSERT_EQ(last.status, Status::done);
        EXPECT_EQ(last.name, saved);
        // Resolving the saved path shows where the file really lies, which a comparison of its
        // text would not if ".." or a link had survived in it.
        EXPECT_EQ(fs::canonical(last.path).parent_path(), r.folderPath());
        EXPECT_EQ(fs::path(last.path).filename().string(), saved);
        EXPECT_EQ(readText(last.path), "ok");
    }
}

TEST(FileTransferReceive, NothingExistingIsOverwritten)
{
    struct Case
    {
        const char* why;
        std::string name;
        std::function<void(const fs::path&)> prepare;
        std::string savedAs;
    };
    const auto write = [](const fs::path& path) { std::ofstream(path) << "old"; };
    // A name counts as taken if it or its ".part" is there in any form, including a folder or a
    // link that points nowhere, which fs::exists() would report as absent. The number goes before
    // the last extension, or at the end when there is none.
    const Case cases[] = {
        {"free name", "take.wav", [](const fs::path&) {}, "take.wav"},
        {"file exists", "take.wav", [&](const fs::path& d) { write(d / "take.wav"); }, "take (1).wav"},
        {"its .part exists", "take.wav", [&](const fs::path& d) { write(d / "take.wav.part"); }, "take (1).wav"},
        {"numbered names taken too", "take.wav",
         [&](const fs::path& d) {
             write(d / "take.wav");
             write(d / "take (1).wav");
             write(d / "take (2).wav.part");
         },
         "take (3).wav"},
        {"dangling link", "take.wav",
         [](const fs::path& d) { fs::create_symlink(d / "elsewhere", d / "take.wav"); }, "take (1).wav"},
        {"link as .part", "take.wav",
         [&](const fs::path& d) {
             write(d / "target");
             fs::create_symlink(d / "target", d / "take.wav.part");
         },
         "take (1).wav"},
        {"folder of that name", "take.wav", [](const fs::path& d) { fs::create_directory(d / "take.wav"); },
         "take (1).wav"},
        {"two extensions", "archive.tar.gz", [&](const fs::path& d) { write(d / "archive.tar.gz"); },
         "archive.tar (1).gz"},
        {"hidden file", ".profile", [&](const fs::path& d) { write(d / ".profile"); }, ".profile (1)"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.why);
        Receiver r;
        c.prepare(r.folder.path());
        // The contents are noted before the transfer and compared after it. Links to files count
        // here too, so data written through the linked ".part" would show up as a changed target.
        std::vector<std::pair<std::string, std::string>> before;
        for (const auto& name : r.entries())
            if (fs::is_regular_file(r.folder.path() / name))
                before.push_back({name, readText(r.folder.path() / name)});
        r.message(meta(3, c.name));
        r.data(0, "new");
        r.message(complete());
        const auto last = r.reports.of(7).back();
        ASSERT_EQ(last.status, Status::done);
        EXPECT_EQ(fs::path(last.path), r.folderPath() / c.savedAs);
        EXPECT_EQ(readText(last.path), "new");
        for (const auto& [name, text] : before)
            EXPECT_EQ(readText(r.folder.path() / name), text) << name;
        // Writing through the dangling link would have created this file outside the chosen name.
        EXPECT_FALSE(fs::exists(r.folder.path() / "elsewhere"));
    }
}

TEST(FileTransferReceive, NamesOfTransfersInProgressAreTaken)
{
    Receiver r;
    r.message(meta(3, "take.wav", 1));
    r.message(meta(3, "take.wav", 2));
    // Its .part gone, the first transfer still owns the name it will finish under.
    fs::remove(r.folder.path() / "take.wav.part");
    r.message(meta(3, "take.wav", 3));
    EXPECT_EQ(r.entries(), (std::vector<std::string>{"take (1).wav.part", "take (2).wav.part"}));

    // A file that appears under the final name while the data arrives is left alone.
    std::ofstream(r.folder.path() / "take (1).wav") << "theirs";
    r.transfer.handleBinaryChunk("peer-a", chunkOf(0, "new", 2));
    r.message(complete(2));
    const auto last = r.reports.of(2).back();
    ASSERT_EQ(last.status, Status::done);
    // The name is chosen again at the end: "take.wav" and "take (2).wav" belong to transfers 1 and
    // 3, and "take (1).wav" now exists, so 3 is the first free number.
    EXPECT_EQ(fs::path(last.path), r.folderPath() / "take (3).wav");
    EXPECT_EQ(readText(last.path), "new");
    EXPECT_EQ(readText(r.folder.path() / "take (1).wav"), "theirs");
    r.transfer.cancelAll();
}

TEST(FileTransferReceive, SameNameTwiceGetsANumber)
{
    Receiver r;
    r.message(meta(3, "take.wav", 1));
    r.message(meta(3, "take.wav", 2));
    for (const std::uint32_t id : {1u, 2u})
    {
        r.transfer.handleBinaryChunk("peer-a", chunkOf(0, "abc", id));
        r.message(complete(id));
    }
    // The numbered name sorts first because a space comes before a dot. Both transfers were open
    // together, so the second had its number before the first was saved.
    EXPECT_EQ(r.entries(), (std::vector<std::string>{"take (1).wav", "take.wav"}));
    r.message(meta(3, "take.wav", 3));
    r.transfer.handleBinaryChunk("peer-a", chunkOf(0, "abc", 3));
    r.message(complete(3));
    EXPECT_EQ(fs::path(r.reports.of(3).back().path).filename(), "take (2).wav");
}

TEST(FileTransferReceive, FolderThatCannotTakeFiles)
{
    const std::pair<const char*, std::function<std::string(const fs::path&)>> cases[] = {
        {"a file in place of the folder",
         [](const fs::path& d) {
             std::ofstream(d / "plain") << "x";
             return (d / "plain").string();
         }},
        {"a folder that vanished",
         [](const fs::path& d) {
             fs::create_directory(d / "gone");
             return (d / "gone").string();
         }},
    };
    for (const auto& [why, makeFolder] : cases)
    {
        SCOPED_TRACE(why);
        Receiver r;
        const auto folder = makeFolder(r.folder.path());
        r.transfer.setDownloadFolder(folder);
        // Setting the folder creates it when it is missing, so it has to be removed after that
        // call to be gone when the file arrives.
        if (fs::is_directory(folder))
            fs::remove(folder);
        test::LogWatch log;
        r.message(meta(3, "x.bin"));
        r.data(0, "abc");
        r.message(complete());
        // The error comes with file-meta, before any data, so 0 bytes are reported. The chunk and
        // file-complete that follow belong to no transfer and add nothing.
        EXPECT_EQ(r.reports.of(7),
                  (std::vector<Update>{{7, true, Status::error, "x.bin", 3, 0, "", "Cannot write to download folder"}}));
        EXPECT_EQ(log.texts("file: cannot open output"), std::vector<std::string>{"file: cannot open output for 'x.bin'"});
    }
}

TEST(FileTransferReceive, DownloadFolderIsCreatedAndEmptyMeansTheCurrentFolder)
{
    Receiver r;
    const auto nested = r.folder.path() / "a" / "b";
    r.transfer.setDownloadFolder(nested.string());
    EXPECT_TRUE(fs::is_directory(nested));
    r.message(meta(1, "in-nested.txt", 1));
    r.transfer.handleBinaryChunk("peer-a", chunkOf(0, "n", 1));
    r.message(complete(1));
    EXPECT_TRUE(fs::exists(nested / "in-nested.txt"));

    const auto previous = fs::current_path();
    // An empty folder name depends on the working directory, which belongs to the whole process.
    // It is moved into the temporary folder for this file and put back before the checks.
    fs::current_path(r.folder.path());
    r.transfer.setDownloadFolder("");
    r.message(meta(1, "here.txt", 2));
    r.transfer.handleBinaryChunk("peer-a", chunkOf(0, "h", 2));
    r.message(complete(2));
    fs::current_path(previous);
    EXPECT_EQ(readText(r.folder.path() / "here.txt"), "h");
}

// Writes past this many bytes fail as on a full disk.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        // Passing the limit raises SIGXFSZ, which by default ends the process. Ignored, the write
        // fails with an error instead, and that is what the transfer has to handle.
        previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = old_;
        // Lowers just the soft limit. The hard one stays as it was, since an ordinary process
        // could not raise it again afterwards.
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        // Comes after the limit is lifted. The other way round, a large write in between could
        // still kill the process.
        std::signal(SIGXFSZ, previousHandler_);
    }

private:
    rlimit old_{};
    void (*previousHandler_)(int) = nullptr;
};

TEST(FileTransferReceive, WriteErrorsEndInAnError)
{
    Receiver r;
    test::LogWatch log;
    {
        // The first chunk of 65536 bytes fits below 100000, the second would reach 131072 and
        // fails. The scope restores the limit before the checks, because it holds for every file
        // the process writes.
        FileSizeLimit limit(100000);
        r.message(meta(3 * chunk));
        for (std::uint32_t k = 0; k < 3; ++k)
            r.data(k, std::string(chunk, 'z'));
        r.message(complete());
    }
    EXPECT_EQ(r.reports.steps(7), (std::vector<Step>{{Status::inProgress, 0}, {Status::error, chunk}}));
    EXPECT_EQ(r.reports.of(7).back().error, "Cannot write file");
    EXPECT_TRUE(r.entries().empty());
    EXPECT_EQ(log.texts("file: cannot write 'f.bin': ").size(), 1u);
}

TEST(FileTransferReceive, IdsHeldBySendingTransfersAreNotReused)
{
    Pair pair;
    pair.backlog.amount = FileTransfer::maxBufferedBytes + 1;
    const auto id = pair.queue("out.bin", 5);
    ASSERT_TRUE(pair.waitHeld());
    // The message uses the id of a file a is sending just now. Accepting it would put two
    // transfers under one id, so it is ignored and the outgoing file keeps its single report.
    pair.a.transfer.handleControlMessage("peer-x", meta(3, "in.bin", id));
    EXPECT_EQ(pair.a.reports.steps(id), (std::vector<Step>{{Status::inProgress, 0}}));
    pair.a.transfer.cancelAll();
}

TEST(FileTransferReceive, StoppingLeavesPartFilesOfTransfersStillHeld)
{
    test::TempDir folder;
    {
        FileTransfer transfer;
        transfer.setDownloadFolder(folder.path().string());
        transfer.handleControlMessage("p", meta(6));
        transfer.handleBinaryChunk("p", chunkOf(0, "abc"));
    }
    // Unlike cancelAll(), which deletes ".part" files, destruction leaves them, with the data
    // received so far written out.
    EXPECT_EQ(readText(folder.path() / "f.bin.part"), "abc");
}


// One member of a real room with its file transfer wired the way the engine wires it.
template <typename Room>
struct RoomEnd
{
    RoomEnd()
    {
        auto& transfer = files.transfer;
        transfer.sendControl = [this](const json& message) { room.send(message); };
        transfer.sendBinary = [this](const std::uint8_t* data, size_t size) { room.sendBinary(data, size); };
        transfer.bufferedAmount = [this] { return room.bufferedAmount(); };
        // The room calls these on its own account when data comes in, and they hold a reference to
        // the transfer. Both kinds of data pass on the sender's id, by which the transfer tells
        // who owns a file.
        room.onFileMessage = [&transfer](const std::string& from, const json& message) {
            transfer.handleControlMessage(from, message);
        };
        room.onFileChunk = [&transfer](const std::string& from, const json::binary_t& bytes) {
            transfer.handleBinaryChunk(from, bytes);
        };
    }
    // The room stops calling the transfer before the transfer goes.
    ~RoomEnd() { room.leave(); }

    // Declared first, the room would be destroyed after the transfer its callbacks refer to. That
    // is why the destructor has to leave the room before any member goes.
    Room room;
    Member files;
};

class FileTransferRoom : public test::RoomServerSuite
{
protected:
    static RoomOptions options(const std::string& code, const std::string& nickname)
    {
        RoomOptions o;
        o.serverUrl = server->url();
        o.key = "peerjs";
        o.roomCode = code;
        o.nickname = nickname;
        return o;
    }
};

TEST_F(FileTransferRoom, AFileFromAClientReachesTheHostAndTheOtherClientWhole)
{
    const std::string code = generateRoomCode();
    RoomEnd<RoomHost> host;
    host.room.create(options(code, "Host"));
    // The clients join by the host's room code, so they start after the host reports that it is
    // hosting.
    ASSERT_TRUE(waitUntil([&] { return host.room.status == static_cast<int>(RoomHost::Status::hosting); },
                          std::chrono::seconds(15)));
    RoomEnd<RoomClient> sender;
    RoomEnd<RoomClient> other;
    other.files.transfer.requireApproval = true;
    sender.room.join(options(code, "Sender"));
    other.room.join(options(code, "Other"));
    // Waits until each of the three sees all three, so both receivers are known to be present on
    // every side before the file is announced.
    ASSERT_TRUE(waitUntil(
        [&] {
            return host.room.getPresence().size() == 3 && sender.room.getPresence().size() == 3
                   && other.room.getPresence().size() == 3;
        },
        std::chrono::seconds(30)));

    test::TempDir source;
    // 80 chunks, more than twice the 2 MiB that may wait on a connection, so the limit on the
    // backlog can come into play with real connections.
    const std::uint64_t size = 5 * 1024 * 1024;
    const auto path = source.path() / "mix.wav";
    Pair::writeBytes(path, Pair::pattern(size, 3));
    const auto id = sender.files.transfer.queueSend(path.string());
    ASSERT_NE(id, 0u);

    const auto limit = std::chrono::seconds(60);
    const auto finished = [&](const Reports& reports) {
        const auto steps = reports.steps(id);
        return !steps.empty() && isFinal(steps.back().status);
    };
    ASSERT_TRUE(waitUntil([&] { return finished(sender.files.reports); }, limit));
    EXPECT_EQ(sender.files.reports.steps(id).back(), (Step{Status::done, size}));
    ASSERT_TRUE(waitUntil([&] { return finished(host.files.reports); }, limit));
    const auto atHost = host.files.reports.of(id).back();
    ASSERT_EQ(atHost.status, Status::done);
    EXPECT_EQ(readBytes(atHost.path), readBytes(path));

    // The approving member has it all, waiting under its ".part" name until accepted.
    const auto complete = [&] {
        int full = 0;
        for (const auto& step : other.files.reports.steps(id))
            full += step == Step{Status::waiting, size};
        // The full size is reported once for the last chunk and once for file-complete. One such
        // report would not yet show that the end of the file had arrived.
        return full == 2;
    };
    ASSERT_TRUE(waitUntil(complete, limit));
    EXPECT_EQ(other.files.entries(), std::vector<std::string>{"mix.wav.part"});
    // Accepting saves the file within the call, so the final report can be read on the next line
    // without another wait.
    other.files.transfer.accept(id);
    const auto atOther = other.files.reports.of(id).back();
    ASSERT_EQ(atOther.status, Status::done);
    EXPECT_EQ(readBytes(atOther.path), readBytes(path));
    EXPECT_EQ(other.files.entries(), std::vector<std::string>{"mix.wav"});

    // Nothing comes back to the sender.
    for (const auto& update : sender.files.reports.all())
        EXPECT_FALSE(update.incoming);
    EXPECT_TRUE(sender.files.entries().empty());
}

}  // namespace
}  // namespace lumbrane
