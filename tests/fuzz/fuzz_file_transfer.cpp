#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "net/Log.h"
#include "room/FileTransfer.h"

using namespace lumbrane;
namespace fs = std::filesystem;

namespace {

std::string readAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeAll(const fs::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// A folder tree made fresh for each input: the download folder holds files of the user's
// and links pointing out of it, next to a folder that nothing may touch.
struct Tree
{
    Tree()
    {
        char pattern[] = "/tmp/lumbrane-fuzz-XXXXXX";
        if (!::mkdtemp(pattern))
            std::abort();
        root = pattern;
        fs::create_directories(root / "outside");
        fs::create_directories(root / "download");
        writeAll(root / "outside" / "victim.txt", "keep me");
        writeAll(download() / "f.bin", "user file");
        writeAll(download() / "take.wav", "user take");
        writeAll(download() / "x.bin.part", "user part");
        fs::create_symlink("../outside/victim.txt", download() / "link.bin");
        fs::create_symlink("../outside", download() / "dirlink");
        fs::create_symlink("../outside/nothere.bin", download() / "dangling.bin");
        fs::create_symlink("../outside/later.bin", download() / "later.bin.part");
    }

    ~Tree() { fs::remove_all(root); }

    // Back to the user's entries only, for the next input.
    void reset() const
    {
        static const std::set<std::string> ours{"f.bin",   "take.wav",     "x.bin.part",    "link.bin",
                                                "dirlink", "dangling.bin", "later.bin.part"};
        std::vector<fs::path> added;
        for (const auto& entry : fs::directory_iterator(download()))
            if (!ours.count(entry.path().filename().string()))
                added.push_back(entry.path());
        for (const auto& path : added)
            fs::remove_all(path);
    }

    fs::path download() const { return root / "download"; }

    // Nothing outside changed, and every entry of the user's is as it was.
    void check() const
    {
        size_t outside = 0;
        for (const auto& entry : fs::directory_iterator(root / "outside"))
            (void)entry, ++outside;
        if (outside != 1 || readAll(root / "outside" / "victim.txt") != "keep me")
            std::abort();
        const std::map<std::string, std::string> files{
            {"f.bin", "user file"}, {"take.wav", "user take"}, {"x.bin.part", "user part"}};
        for (const auto& [name, text] : files)
            if (fs::is_symlink(download() / name) || readAll(download() / name) != text)
                std::abort();
        const std::map<std::string, std::string> links{{"link.bin", "../outside/victim.txt"},
                                                       {"dirlink", "../outside"},
                                                       {"dangling.bin", "../outside/nothere.bin"},
                                                       {"later.bin.part", "../outside/later.bin"}};
        for (const auto& [name, target] : links)
            if (!fs::is_symlink(download() / name) || fs::read_symlink(download() / name) != target)
                std::abort();
    }

    fs::path root;
};

const char* const names[] = {"f.bin", "take.wav", "link.bin", "dirlink", "dangling.bin", "x.bin", "later.bin",
                             "../outside/victim.txt", "..", "", "a/b\\c.txt", "later"};

}  // namespace

// The input is a run of operations, one byte saying which and the bytes it takes, from two
// members into one receiver: file-meta, chunk, file-complete, the user's accept or decline,
// a member leaving, the approval switch.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // One tree and one receiver for the whole run: a fresh one per input costs more than
    // the input. Each input starts from the user's entries and no transfer held.
    static Tree tree;
    static std::mutex mutex;
    static std::vector<FileTransfer::Update> reports;
    static FileTransfer* receiver = [] {
        // A full log drops a line for each it takes, so its lines do not look like leaks to
        // libFuzzer (which then checks for leaks after every input).
        for (int i = 0; i < 2000; ++i)
            Log::info("fuzz: filler");
        auto* made = new FileTransfer;
        made->onUpdate = [](const FileTransfer::Update& update) {
            std::lock_guard lock(mutex);
            reports.push_back(update);
        };
        made->setDownloadFolder(tree.download().string());
        return made;
    }();
    tree.reset();
    {
        std::lock_guard lock(mutex);
        reports.clear();
    }
    {
        FileTransfer& transfer = *receiver;
        transfer.requireApproval = false;

        size_t at = 0;
        const auto next = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
        while (at < size)
        {
            const uint8_t op = next();
            const std::string sender = op & 0x80 ? "peer-b" : "peer-a";
            const uint32_t id = 1 + (op >> 4 & 0x07);
            switch (op & 0x0F)
            {
            case 0: {
                const uint8_t pick = next();
                std::string name;
                if (pick < 200)
                {
                    name = names[pick % std::size(names)];
                }
                else
                {
                    for (uint8_t n = next() % 16; n > 0 && at < size; --n)
                        name += static_cast<char>(next());
                }
                const uint8_t sizeClass = next();
                const uint64_t declared = sizeClass == 255 ? uint64_t{1} << 40 : sizeClass;
                nlohmann::json meta = {{"type", "file-meta"}, {"transferId", id}, {"name", name}};
                if (declared != 0)
                    meta["size"] = declared;
                if (sizeClass == 254)
                    meta["from"] = "peer-c";
                transfer.handleControlMessage(sender, meta);
                break;
            }
            case 1: {
                const uint8_t index = next();
                std::vector<uint8_t> chunk{0, 0, 0, static_cast<uint8_t>(id), 0, 0, 0, index};
                for (uint8_t n = next(); n > 0 && at < size; --n)
                    chunk.push_back(next());
                transfer.handleBinaryChunk(sender, chunk);
                break;
            }
            case 2:
                transfer.handleControlMessage(sender, {{"type", "file-complete"}, {"transferId", id}});
                break;
            case 3:
                transfer.accept(id);
                break;
            case 4:
                transfer.decline(id);
                break;
            case 5:
                transfer.senderLeft(op & 0x40 ? "peer-c" : sender);
                break;
            case 6:
                transfer.requireApproval = !transfer.requireApproval;
                break;
            default:
                break;
            }
            tree.check();
        }
        transfer.cancelAll();
    }
    tree.check();

    // A file reported done is a file of ours in the folder holding what was reported; every
    // ".part" of ours is gone.
    const auto folder = fs::canonical(tree.download());
    std::lock_guard lock(mutex);
    for (const auto& update : reports)
    {
        if (update.status != FileTransfer::Status::done)
            continue;
        const fs::path saved = update.path;
        if (saved.parent_path() != folder || fs::is_symlink(saved) || !fs::is_regular_file(saved) ||
            fs::file_size(saved) != update.bytes)
            std::abort();
    }
    for (const auto& entry : fs::directory_iterator(tree.download()))
    {
        const std::string name = entry.path().filename().string();
        if (name.size() > 5 && name.ends_with(".part") && name != "x.bin.part" && name != "later.bin.part")
            std::abort();
    }
    return 0;
}
