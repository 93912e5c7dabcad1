#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "room/PlatformFiles.h"
#include "support/TempDir.h"

namespace lumbrane {
namespace {

namespace fs = std::filesystem;

void writeText(const fs::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

std::string readText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(PlatformFiles, XdgDownloadFolderFollowsTheUserDirsFile)
{
    const std::string home = "/home/ana";
    const std::pair<const char*, const char*> cases[] = {
        {"XDG_DOWNLOAD_DIR=\"$HOME/Dl\"\n", "/home/ana/Dl"},
        {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n  XDG_DOWNLOAD_DIR=\"$HOME/Down loads\"\n",
         "/home/ana/Down loads"},
        {"XDG_DOWNLOAD_DIR=\"/data/incoming/\"", "/data/incoming"},
        {"XDG_DOWNLOAD_DIR=\"$HOME\"", "/home/ana"},
        {"XDG_DOWNLOAD_DIR=\"$HOME/my \\\"dl\\\"\"", "/home/ana/my \"dl\""},
        {"XDG_DOWNLOAD_DIR=\"$HOME/a\"\nXDG_DOWNLOAD_DIR=\"$HOME/b\"", "/home/ana/b"},
        {"XDG_DOWNLOAD_DIR=\"$HOME/a\"\nXDG_DOWNLOAD_DIR=\"relative\"", "/home/ana/a"},
        {"XDG_DOWNLOAD_DIR=\"relative/dl\"", ""},
        {"XDG_DOWNLOAD_DIR=\"$HOMEWARD/dl\"", ""},
        {"XDG_DOWNLOAD_DIR=$HOME/unquoted", ""},
        {"XDG_DOWNLOAD_DIR=\"$HOME/unterminated", ""},
        {"XDG_DOWNLOAD_DIRS=\"$HOME/other\"", ""},
        {"#XDG_DOWNLOAD_DIR=\"$HOME/commented\"", ""},
        {"", ""},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(xdgDownloadFolder(home, text), expected) << text;
}

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnv
{
public:
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name)
    {
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(PlatformFiles, DefaultDownloadFolderReadsTheUsersOwnSettings)
{
    test::TempDir home;
    const std::string homeText = home.path().string();
    ScopedEnv homeVar("HOME", homeText);
    {
        ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
        EXPECT_EQ(defaultDownloadFolder(), homeText + "/Downloads");
        fs::create_directories(home.path() / ".config");
        writeText(home.path() / ".config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n");
        EXPECT_EQ(defaultDownloadFolder(), homeText + "/Fetched");
    }
    {
        fs::create_directories(home.path() / "cfg");
        writeText(home.path() / "cfg" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"/srv/dl\"\n");
        ScopedEnv config("XDG_CONFIG_HOME", homeText + "/cfg");
        EXPECT_EQ(defaultDownloadFolder(), "/srv/dl");
    }
    {
        ScopedEnv config("XDG_CONFIG_HOME", "relative-is-ignored");
        EXPECT_EQ(defaultDownloadFolder(), homeText + "/Fetched");
    }
}

TEST(PlatformFiles, NewFilesNeverOpenWhatExists)
{
    test::TempDir dir;
    writeText(dir.path() / "taken", "keep");
    fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
    fs::create_symlink(dir.path() / "taken", dir.path() / "link");
    fs::create_directory(dir.path() / "folder");

    const std::pair<const char*, NewFile::Result> cases[] = {
        {"fresh", NewFile::Result::created},   {"taken", NewFile::Result::exists},
        {"dangling", NewFile::Result::exists}, {"link", NewFile::Result::exists},
        {"folder", NewFile::Result::exists},   {"missing/child", NewFile::Result::failed},
    };
    for (const auto& [name, result] : cases)
    {
        NewFile file;
        EXPECT_EQ(file.create((dir.path() / name).string()), result) << name;
    }
    EXPECT_EQ(readText(dir.path() / "taken"), "keep");
    EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
    EXPECT_TRUE(pathTaken((dir.path() / "dangling").string()));
    EXPECT_FALSE(pathTaken((dir.path() / "nowhere").string()));
}

TEST(PlatformFiles, MovesNeverReplace)
{
    test::TempDir dir;
    writeText(dir.path() / "a", "new");
    writeText(dir.path() / "b", "old");
    fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
    const auto a = (dir.path() / "a").string();
    EXPECT_EQ(moveWithoutReplacing(a, (dir.path() / "b").string()), MoveResult::targetExists);
    EXPECT_EQ(moveWithoutReplacing(a, (dir.path() / "dangling").string()), MoveResult::targetExists);
    EXPECT_EQ(readText(dir.path() / "b"), "old");
    EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
    EXPECT_EQ(moveWithoutReplacing((dir.path() / "absent").string(), (dir.path() / "c").string()), MoveResult::failed);
    EXPECT_EQ(moveWithoutReplacing(a, (dir.path() / "c").string()), MoveResult::moved);
    EXPECT_EQ(readText(dir.path() / "c"), "new");
    EXPECT_FALSE(fs::exists(dir.path() / "a"));
}

TEST(PlatformFiles, WritesReachTheFile)
{
    test::TempDir dir;
    NewFile file;
    ASSERT_EQ(file.create((dir.path() / "out").string()), NewFile::Result::created);
    const std::uint8_t bytes[] = {1, 2, 3, 0, 255};
    EXPECT_TRUE(file.write(bytes, sizeof bytes));
    EXPECT_TRUE(file.close());
    EXPECT_FALSE(file.write(bytes, 1));
    EXPECT_EQ(readText(dir.path() / "out"), std::string("\x01\x02\x03\x00\xff", 5));
}

}  // namespace
}  // namespace lumbrane
