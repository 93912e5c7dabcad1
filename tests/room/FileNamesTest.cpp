/*
 * Runs tables of awkward names through portableFileName and splitExtension and compares each
 * result with the exact text expected. A row carries its reason into the failure message, so a
 * broken rule can be told from the output alone. The separate long-name test checks that
 * shortening respects the byte limit, the extension and the borders between UTF-8 characters at
 * once.
 */
#include <gtest/gtest.h>

#include <string>

#include "room/FileNames.h"

namespace lumbrane {
namespace {

struct NameCase
{
    const char* why;
    std::string name;
    std::string portable;
};

TEST(FileNames, PortableNamesSuitEveryDesktopFileSystem)
{
    // Bytes that are not valid UTF-8 are replaced one for one, so the three-byte surrogate gives
    // "___x". The length rows fix the limit at 200 bytes: 196 letters plus ".wav". Cleaning
    // continues after the cut, since cutting can expose trailing spaces or leave a bare device
    // name such as "AUX".
    const NameCase cases[] = {
        {"plain", "report.pdf", "report.pdf"},
        {"Windows' forbidden characters", "a<b>c:d\"e|f?g*h.txt", "a_b_c_d_e_f_g_h.txt"},
        {"separators left in", "x/y\\z", "x_y_z"},
        {"control characters", std::string("a\tb\nc") + '\0' + "d\x7f" + "e", "a_b_c_d_e"},
        {"C1 control", "\xC2\x85x", "_x"},
        {"bytes that are no UTF-8", "\xFF\xFEname", "__name"},
        {"overlong slash", "\xC0\xAF.txt", "__.txt"},
        {"surrogate", "\xED\xA0\x80x", "___x"},
        {"sequence cut short", "abc\xE2\x82", "abc__"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", "____"},
        {"valid UTF-8 kept", "Gr\xC3\xBC\xC3\x9F" "e \xE6\x97\xA5 \xF0\x9F\x8E\xB5.wav",
         "Gr\xC3\xBC\xC3\x9F" "e \xE6\x97\xA5 \xF0\x9F\x8E\xB5.wav"},
        {"trailing dots and spaces", "name. . ", "name"},
        {"dots only", "...", "download"},
        {"spaces only", "   ", "download"},
        {"leading dot kept", ".profile", ".profile"},
        {"device name", "CON", "_CON"},
        {"device name any case with extension", "con.txt", "_con.txt"},
        {"device name with two extensions", "NUL.tar.gz", "_NUL.tar.gz"},
        {"device name before a space", "aux .txt", "_aux .txt"},
        {"device name with trailing dot", "PRN.", "_PRN"},
        {"numbered device", "COM1", "_COM1"},
        {"numbered device zero", "lpt0.log", "_lpt0.log"},
        {"superscript device", "COM\xC2\xB9.txt", "_COM\xC2\xB9.txt"},
        {"two digits are no device", "COM10", "COM10"},
        {"longer word is no device", "CONSOLE.txt", "CONSOLE.txt"},
        {"long name keeps its extension", std::string(300, 'a') + ".wav", std::string(196, 'a') + ".wav"},
        {"long extension is not kept", std::string(300, 'a') + "." + std::string(20, 'b'), std::string(200, 'a')},
        {"cut leaves trailing spaces", std::string(199, 'a') + std::string(50, ' ') + "b", std::string(199, 'a')},
        {"cut leaves nothing", std::string(250, ' ') + "." + std::string(20, 'b'), "download"},
        {"cut leaves a device name", "AUX" + std::string(250, ' ') + "b", "_AUX"},
        {"cut leaves a device name before its extension", "con" + std::string(250, ' ') + ".txt",
         "_con" + std::string(192, ' ') + ".txt"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(portableFileName(c.name), c.portable);
    }
}

TEST(FileNames, LongNamesAreCutBetweenCharacters)
{
    // "a" shifts every two-byte character onto an odd offset, so a plain cut would split one.
    std::string stem = "a";
    for (int i = 0; i < 150; ++i)
        stem += "\xC3\xA9";
    // The stem has 1 + 150 * 2 = 301 bytes. Of the 200 allowed, ".txt" takes 4 and leaves 196, but
    // 1 + 2n is odd, so 97 whole characters fit and the result has 199 bytes.
    const auto name = portableFileName(stem + ".txt");
    EXPECT_LE(name.size(), maxFileNameBytes);
    EXPECT_EQ(validUtf8(name), name);
    EXPECT_EQ(name.substr(name.size() - 4), ".txt");
    EXPECT_EQ(name.size(), 1 + 97 * 2 + 4);
}

TEST(FileNames, StemAndExtension)
{
    // The last dot starts the extension, except where nothing but dots stands before it or it
    // leads the name. A final dot counts as an extension of its own.
    const std::pair<std::string, std::pair<std::string, std::string>> cases[] = {
        {"take.wav", {"take", ".wav"}},   {"archive.tar.gz", {"archive.tar", ".gz"}},
        {".profile", {".profile", ""}},   {"..", {"..", ""}},
        {"noext", {"noext", ""}},         {"a.", {"a", "."}},
    };
    for (const auto& [name, parts] : cases)
        EXPECT_EQ(splitExtension(name), parts) << name;
}

}  // namespace
}  // namespace lumbrane
