/*
 * Parses one ICE candidate line from SDP into its fields, or says which field is malformed, and
 * classifies the address it holds. parse() strips the whitespace and prefixes, splits the rest
 * into tokens and checks the eight mandatory ones in order before it looks at extensions. The
 * address is kept as text without validation, so callers use the address tests afterwards to tell
 * mDNS names, IP literals and loopback apart.
 */
#include "ice/candidateline.hpp"
#include "sdp/text.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <limits>
#include <vector>

namespace rtc::impl {
namespace {

// The prefix must be given in lower case, as only the text is converted.
bool startsWithNoCase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && sdp::toLower(text.substr(0, prefix.size())) == prefix;
}

template <typename T>
bool parseNumber(std::string_view text, size_t maxDigits, T& out)
{
    if (text.empty() || text.size() > maxDigits)
        return false;
    unsigned long long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be digits, so "12a" and "-1" fail, and the value must fit T: 70000
    // passes a five-digit limit but not a 16-bit type. On failure out is left unchanged.
    if (ec != std::errc() || end != text.data() + text.size() || value > std::numeric_limits<T>::max())
        return false;
    out = static_cast<T>(value);
    return true;
}

// RFC 8445 ice-char: ALPHA / DIGIT / "+" / "/".
bool isFoundation(std::string_view text)
{
    return !text.empty() && text.size() <= 32 && std::all_of(text.begin(), text.end(), [](unsigned char c) {
               return std::isalnum(c) || c == '+' || c == '/';
           });
}

std::optional<CandidateLine::Type> parseType(std::string_view text)
{
    const std::string type = sdp::toLower(text);
    if (type == "host")
        return CandidateLine::Type::Host;
    if (type == "srflx")
        return CandidateLine::Type::ServerReflexive;
    if (type == "prflx")
        return CandidateLine::Type::PeerReflexive;
    if (type == "relay")
        return CandidateLine::Type::Relayed;
    return std::nullopt;
}

// Lets parse() report and return in one statement; a null error means the caller does not want the
// reason.
std::optional<CandidateLine> fail(std::string* error, std::string reason)
{
    if (error)
        *error = std::move(reason);
    return std::nullopt;
}

}  // namespace

std::optional<CandidateLine> CandidateLine::parse(std::string_view line, std::string* error)
{
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!line.empty() && isSpace(line.front()))
        line.remove_prefix(1);
    while (!line.empty() && isSpace(line.back()))
        line.remove_suffix(1);
    // The "a=" is optional, so both a full SDP line and a bare candidate attribute are accepted.
    if (startsWithNoCase(line, "a="))
        line.remove_prefix(2);
    if (!startsWithNoCase(line, "candidate:"))
        return fail(error, "does not start with \"candidate:\"");
    line.remove_prefix(std::strlen("candidate:"));
    // Line ends around the text are already trimmed, so one found here separates two lines.
    if (line.find_first_of("\r\n") != std::string_view::npos)
        return fail(error, "holds more than one line");

    const auto tokens = sdp::tokens(line);
    // The eight are foundation, component, transport, priority, address, port, the word "typ" and
    // the type.
    if (tokens.size() < 8)
        return fail(error, "has " + std::to_string(tokens.size()) + " fields, needs 8");

    CandidateLine c;
    if (!isFoundation(tokens[0]))
        return fail(error, "has a malformed foundation");
    c.foundation = std::string(tokens[0]);
    if (!parseNumber(tokens[1], 3, c.component) || c.component < 1 || c.component > 256)
        return fail(error, "has a malformed component id");
    c.transport = sdp::toLower(tokens[2]);
    if (!parseNumber(tokens[3], 10, c.priority))
        return fail(error, "has a malformed priority");
    c.address = std::string(tokens[4]);
    if (!parseNumber(tokens[5], 5, c.port))
        return fail(error, "has a malformed port");
    if (sdp::toLower(tokens[6]) != "typ")
        return fail(error, "has no \"typ\" where expected");
    const auto type = parseType(tokens[7]);
    if (!type)
        return fail(error, "has an unknown candidate type");
    c.type = *type;

    // Extensions are name/value pairs; only the related address matters here.
    for (size_t i = 8; i + 1 < tokens.size(); i += 2)
    {
        // Unknown names are skipped together with their value, and a last name without a value is
        // ignored: with 11 tokens, the one at index 10 is not read.
        const std::string name = sdp::toLower(tokens[i]);
        if (name == "raddr")
            c.relatedAddress = std::string(tokens[i + 1]);
        else if (name == "rport" && !parseNumber(tokens[i + 1], 5, c.relatedPort))
            return fail(error, "has a malformed rport");
    }
    return c;
}

bool CandidateLine::isMdns() const
{
    // More than six characters are required, so ".local" without a host name does not count.
    return address.size() > 6 && sdp::toLower(std::string_view(address).substr(address.size() - 6)) == ".local";
}

bool CandidateLine::isIpLiteral() const
{
    // Sixteen bytes hold an address of either family; only whether the text parses matters here.
    std::array<unsigned char, 16> buffer{};
    return inet_pton(AF_INET, address.c_str(), buffer.data()) == 1 ||
           inet_pton(AF_INET6, address.c_str(), buffer.data()) == 1;
}

bool CandidateLine::isLoopback() const
{
    std::array<unsigned char, 16> v6{};
    if (inet_pton(AF_INET, address.c_str(), v6.data()) == 1)
        return v6[0] == 127;
    if (inet_pton(AF_INET6, address.c_str(), v6.data()) != 1)
        return false;
    static constexpr std::array<unsigned char, 16> loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static constexpr std::array<unsigned char, 12> mappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (v6 == loopback)
        return true;
    return std::equal(mappedPrefix.begin(), mappedPrefix.end(), v6.begin()) && v6[12] == 127;
}

const char* toString(CandidateLine::Type type)
{
    switch (type)
    {
    case CandidateLine::Type::Host:
        return "host";
    case CandidateLine::Type::ServerReflexive:
        return "srflx";
    case CandidateLine::Type::PeerReflexive:
        return "prflx";
    case CandidateLine::Type::Relayed:
        return "relay";
    }
    return "?";
}

}  // namespace rtc::impl
