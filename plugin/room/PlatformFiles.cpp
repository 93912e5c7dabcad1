#include "room/PlatformFiles.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#include <shlobj.h>
#else
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>
#endif

namespace lumbrane {

namespace {

std::string describeErrno(int code)
{
    return std::generic_category().message(code);
}

#if !defined(_WIN32)

std::string homeFolder()
{
    if (const char* home = std::getenv("HOME"); home && *home)
        return home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return {};
}

// A settings file is small; anything longer than this is not one.
constexpr std::streamsize maxUserDirsBytes = 65536;

std::string readSmallFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    std::string text(static_cast<size_t>(maxUserDirsBytes), '\0');
    in.read(text.data(), maxUserDirsBytes);
    text.resize(static_cast<size_t>(in.gcount()));
    return text;
}

#endif

// The shell-quoted value at the start of text ("...", with backslash escapes), if any.
bool readQuotedValue(std::string_view text, std::string& value)
{
    if (text.empty() || text[0] != '"')
        return false;
    value.clear();
    for (size_t i = 1; i < text.size(); ++i)
    {
        const char c = text[i];
        if (c == '"')
            return true;
        if (c == '\\' && i + 1 < text.size())
            value += text[++i];
        else
            value += c;
    }
    return false;
}

std::string_view trimLeft(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    return text;
}

}  // namespace

std::filesystem::path pathFromUtf8(std::string_view text)
{
#if defined(_WIN32)
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
#else
    // POSIX paths are bytes; any byte sequence a caller holds names a file as it is.
    return std::filesystem::path(std::string(text));
#endif
}

std::string utf8FromPath(const std::filesystem::path& path)
{
#if defined(_WIN32)
    const auto text = path.u8string();
    return std::string(text.begin(), text.end());
#else
    return path.native();
#endif
}

std::string xdgDownloadFolder(const std::string& home, std::string_view userDirs)
{
    static constexpr std::string_view key = "XDG_DOWNLOAD_DIR";
    std::string result;
    while (!userDirs.empty())
    {
        const auto end = userDirs.find('\n');
        std::string_view line = trimLeft(userDirs.substr(0, end));
        userDirs.remove_prefix(end == std::string_view::npos ? userDirs.size() : end + 1);
        if (line.substr(0, key.size()) != key)
            continue;
        line = trimLeft(line.substr(key.size()));
        if (line.empty() || line[0] != '=')
            continue;
        std::string value;
        if (!readQuotedValue(trimLeft(line.substr(1)), value))
            continue;
        // The file sources like shell, so the last valid line wins.
        if (value == "$HOME" || value.rfind("$HOME/", 0) == 0)
        {
            if (!home.empty())
                result = home + value.substr(5);
        }
        else if (!value.empty() && value[0] == '/')
        {
            result = value;
        }
    }
    while (result.size() > 1 && result.back() == '/')
        result.pop_back();
    return result;
}

std::string defaultDownloadFolder()
{
#if defined(_WIN32)
    PWSTR known = nullptr;
    std::string folder;
    if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_Downloads, 0, nullptr, &known)))
        folder = utf8FromPath(std::filesystem::path(known));
    ::CoTaskMemFree(known);
    return folder;
#else
    const std::string home = homeFolder();
    if (home.empty())
        return {};
#if defined(__APPLE__)
    return home + "/Downloads";
#else
    std::string config;
    if (const char* configHome = std::getenv("XDG_CONFIG_HOME"); configHome && configHome[0] == '/')
        config = configHome;
    else
        config = home + "/.config";
    const std::string folder = xdgDownloadFolder(home, readSmallFile(config + "/user-dirs.dirs"));
    return folder.empty() ? home + "/Downloads" : folder;
#endif
#endif
}

std::string existingDownloadFolder()
{
    const std::string downloads = defaultDownloadFolder();
    std::error_code ec;
    if (!downloads.empty() && std::filesystem::is_directory(pathFromUtf8(downloads), ec))
        return downloads;
#if defined(_WIN32)
    const char* profile = std::getenv("USERPROFILE");
    return profile ? std::string(profile) : std::string();
#else
    return homeFolder();
#endif
}

namespace {

std::mutex volumeSpaceMutex;
VolumeSpaceQuery volumeSpaceQuery;

}  // namespace

std::optional<VolumeSpace> volumeSpace(const std::string& folder)
{
    VolumeSpaceQuery query;
    {
        std::lock_guard lock(volumeSpaceMutex);
        query = volumeSpaceQuery;
    }
    if (query)
        return query(folder);
    std::error_code ec;
    const auto info = std::filesystem::space(pathFromUtf8(folder.empty() ? "." : folder), ec);
    if (ec)
        return std::nullopt;
    return VolumeSpace{info.capacity, info.available};
}

void setVolumeSpaceQuery(VolumeSpaceQuery query)
{
    std::lock_guard lock(volumeSpaceMutex);
    volumeSpaceQuery = std::move(query);
}

bool pathTaken(const std::string& path)
{
    std::error_code ec;
    const auto state = std::filesystem::symlink_status(pathFromUtf8(path), ec);
    return !ec && state.type() != std::filesystem::file_type::not_found
           && state.type() != std::filesystem::file_type::none;
}

NewFile::~NewFile()
{
    close();
}

NewFile::Result NewFile::create(const std::string& path)
{
    close();
#if defined(_WIN32)
    fd = ::_wopen(pathFromUtf8(path).c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                  _S_IREAD | _S_IWRITE);
#else
    // O_EXCL also refuses a link, dangling or not, so nothing is written through one.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
#endif
    if (fd >= 0)
    {
        error.clear();
        return Result::created;
    }
    const int code = errno;
    error = describeErrno(code);
    return code == EEXIST ? Result::exists : Result::failed;
}

bool NewFile::write(const std::uint8_t* data, size_t size)
{
    if (fd < 0)
    {
        error = describeErrno(EBADF);
        return false;
    }
    while (size > 0)
    {
#if defined(_WIN32)
        const unsigned piece = size > (1u << 30) ? (1u << 30) : static_cast<unsigned>(size);
        const int written = ::_write(fd, data, piece);
#else
        const ssize_t written = ::write(fd, data, size);
#endif
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
        {
            errorCode = written < 0 ? errno : ENOSPC;
            error = describeErrno(errorCode);
            return false;
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

bool NewFile::close()
{
    if (fd < 0)
        return true;
#if defined(_WIN32)
    const int result = ::_close(fd);
#else
    // On Linux the descriptor is gone even when close reports EINTR.
    const int result = ::close(fd);
#endif
    fd = -1;
    if (result != 0 && errno != EINTR)
    {
        errorCode = errno;
        error = describeErrno(errorCode);
        return false;
    }
    return true;
}

bool NewFile::lastErrorWasNoSpace() const
{
#if defined(EDQUOT)
    if (errorCode == EDQUOT)
        return true;
#endif
    return errorCode == ENOSPC;
}

MoveResult moveWithoutReplacing(const std::string& from, const std::string& to)
{
#if defined(_WIN32)
    if (::MoveFileExW(pathFromUtf8(from).c_str(), pathFromUtf8(to).c_str(), 0))
        return MoveResult::moved;
    const DWORD code = ::GetLastError();
    return code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS ? MoveResult::targetExists : MoveResult::failed;
#else
#if defined(__APPLE__)
    if (::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL) == 0)
        return MoveResult::moved;
    if (errno == EEXIST)
        return MoveResult::targetExists;
    if (errno != ENOTSUP)
        return MoveResult::failed;
#elif defined(__linux__)
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return MoveResult::moved;
    if (errno == EEXIST)
        return MoveResult::targetExists;
    // Some file systems cannot rename without replacing; a hard link cannot replace either.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        return MoveResult::failed;
#endif
    if (::link(from.c_str(), to.c_str()) != 0)
        return errno == EEXIST ? MoveResult::targetExists : MoveResult::failed;
    ::unlink(from.c_str());
    return MoveResult::moved;
#endif
}

}  // namespace lumbrane
