#include "room/FileNames.h"

#include <array>
#include <cstdint>

namespace lumbrane {

namespace {

bool isContinuation(unsigned char byte)
{
    return (byte & 0xC0) == 0x80;
}

// The length of the well-formed UTF-8 sequence at the start of text, 0 when there is none
// (overlong forms, surrogates and code points past U+10FFFF are not well formed).
size_t sequenceLength(std::string_view text, std::uint32_t& codePoint)
{
    const auto lead = static_cast<unsigned char>(text[0]);
    size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead < 0x80)
    {
        codePoint = lead;
        return 1;
    }
    if (lead >= 0xC2 && lead <= 0xDF)
    {
        length = 2;
        codePoint = lead & 0x1F;
    }
    else if (lead >= 0xE0 && lead <= 0xEF)
    {
        length = 3;
        codePoint = lead & 0x0F;
        if (lead == 0xE0)
            low = 0xA0;
        if (lead == 0xED)
            high = 0x9F;
    }
    else if (lead >= 0xF0 && lead <= 0xF4)
    {
        length = 4;
        codePoint = lead & 0x07;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;
    }
    else
    {
        return 0;
    }
    if (text.size() < length)
        return 0;
    for (size_t i = 1; i < length; ++i)
    {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (i == 1 ? (byte < low || byte > high) : !isContinuation(byte))
            return 0;
        codePoint = (codePoint << 6) | (byte & 0x3F);
    }
    return length;
}

// The text with each malformed byte, and each code point that `replace` picks, as "_".
template <typename Predicate>
std::string replaceCodePoints(std::string_view text, Predicate replace)
{
    std::string result;
    result.reserve(text.size());
    while (!text.empty())
    {
        std::uint32_t codePoint = 0;
        const size_t length = sequenceLength(text, codePoint);
        if (length == 0 || replace(codePoint))
            result += '_';
        else
            result.append(text.substr(0, length));
        text.remove_prefix(length == 0 ? 1 : length);
    }
    return result;
}

bool isForbidden(std::uint32_t codePoint)
{
    if (codePoint < 0x20 || (codePoint >= 0x7F && codePoint <= 0x9F))
        return true;
    switch (codePoint)
    {
    case '<': case '>': case ':': case '"': case '/': case '\\': case '|': case '?': case '*':
        return true;
    default:
        return false;
    }
}

void trimTrailingDotsAndSpaces(std::string& name)
{
    while (!name.empty() && (name.back() == '.' || name.back() == ' '))
        name.pop_back();
}

// Windows opens a device for these, whatever extension follows.
bool isDeviceName(const std::string& name)
{
    std::string base = name.substr(0, name.find('.'));
    while (!base.empty() && base.back() == ' ')
        base.pop_back();
    for (auto& c : base)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    static const std::array<std::string_view, 4> plain = {"CON", "PRN", "AUX", "NUL"};
    for (const auto device : plain)
        if (base == device)
            return true;
    if (base.size() < 4 || (base.compare(0, 3, "COM") != 0 && base.compare(0, 3, "LPT") != 0))
        return false;
    const std::string_view digit = std::string_view(base).substr(3);
    if (digit.size() == 1)
        return digit[0] >= '0' && digit[0] <= '9';
    // Superscript one, two and three count as digits too.
    return digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

// At most maxBytes bytes of valid UTF-8 text, never ending inside a sequence.
std::string cutUtf8(const std::string& text, size_t maxBytes)
{
    if (text.size() <= maxBytes)
        return text;
    size_t cut = maxBytes;
    while (cut > 0 && isContinuation(static_cast<unsigned char>(text[cut])))
        --cut;
    return text.substr(0, cut);
}

// Cut to maxFileNameBytes, keeping a short extension; may leave the name empty.
void fitLength(std::string& name)
{
    if (name.size() <= maxFileNameBytes)
        return;
    const auto [stem, extension] = splitExtension(name);
    if (extension.size() > maxKeptExtensionBytes)
        name = cutUtf8(name, maxFileNameBytes);
    else
        name = cutUtf8(stem, maxFileNameBytes - extension.size()) + extension;
    trimTrailingDotsAndSpaces(name);
}

}  // namespace

std::pair<std::string, std::string> splitExtension(const std::string& name)
{
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name == "..")
        return {name, std::string()};
    return {name.substr(0, dot), name.substr(dot)};
}

std::string validUtf8(std::string_view text)
{
    return replaceCodePoints(text, [](std::uint32_t) { return false; });
}

std::string portableFileName(std::string_view name)
{
    std::string clean = replaceCodePoints(name, isForbidden);
    trimTrailingDotsAndSpaces(clean);
    fitLength(clean);
    // After the cut: cutting "AUX" followed by spaces leaves a device name.
    if (!clean.empty() && isDeviceName(clean))
    {
        clean = "_" + clean;
        fitLength(clean);
    }
    return clean.empty() ? "download" : clean;
}

}  // namespace lumbrane
