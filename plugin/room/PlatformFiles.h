#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace lumbrane {

// Paths below the editor are UTF-8 text; these convert to and from the platform's form.
std::filesystem::path pathFromUtf8(std::string_view text);
std::string utf8FromPath(const std::filesystem::path& path);

// The user's Downloads folder: the known folder on Windows, ~/Downloads on macOS, and on
// other systems XDG_DOWNLOAD_DIR from user-dirs.dirs, else ~/Downloads. Empty when there is
// no home folder.
std::string defaultDownloadFolder();

// Where received files go until the user picks a folder: the Downloads folder when it exists,
// else the home folder; empty without a home. Nothing is created.
std::string existingDownloadFolder();

// XDG_DOWNLOAD_DIR as the text of a user-dirs.dirs file sets it for this home folder; empty
// when the text sets no usable value (only absolute paths and paths from $HOME count).
std::string xdgDownloadFolder(const std::string& home, std::string_view userDirs);

// True when the path names any entry, a dangling link included. A path whose state cannot
// be read counts as free: creating it exclusively catches the rest.
bool pathTaken(const std::string& path);

// The size of the volume that holds a folder, and the bytes of it free to this user.
struct VolumeSpace
{
    std::uint64_t capacity = 0;
    std::uint64_t available = 0;
};

// Empty when the folder's volume cannot be asked.
std::optional<VolumeSpace> volumeSpace(const std::string& folder);

// Stands in for the system's answer to volumeSpace, so a test can show a small or shrinking
// volume without filling a real disk; an empty function brings the system's answer back.
using VolumeSpaceQuery = std::function<std::optional<VolumeSpace>(const std::string& folder)>;
void setVolumeSpaceQuery(VolumeSpaceQuery query);

// A file this program creates itself and writes from the start. It never opens an entry
// that already exists, so nothing of the user's is ever truncated or written through a link.
class NewFile
{
public:
    enum class Result
    {
        created,
        exists,
        failed
    };

    NewFile() = default;
    ~NewFile();
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;

    Result create(const std::string& path);
    // Every byte or false; short writes are retried.
    bool write(const std::uint8_t* data, size_t size);
    // False when the file system reported an error on closing.
    bool close();
    bool isOpen() const { return fd >= 0; }
    // The operating system's description of the last failure.
    const std::string& lastError() const { return error; }
    // The last failure was the disk or the user's quota running out.
    bool lastErrorWasNoSpace() const;

private:
    int fd = -1;
    int errorCode = 0;
    std::string error;
};

enum class MoveResult
{
    moved,
    targetExists,
    failed
};

// Renames a file within its folder, never replacing what the target names.
MoveResult moveWithoutReplacing(const std::string& from, const std::string& to);

}  // namespace lumbrane
