#include "support/BrowserPeer.h"

#include <cstring>
#include <stdexcept>

namespace lumbrane::test {
namespace {

std::optional<nlohmann::json> parse(const std::string& text)
{
    auto value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded() || !value.is_object())
        return std::nullopt;
    return value;
}

const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

BrowserPeer::BrowserPeer(std::chrono::milliseconds startTimeout)
    : process_({"node", std::string(LUMBRANE_TOOLS_DIR) + "/browser/driver.js"})
{
    const auto ready = process_.waitForLine(
        [](const ChildProcess::Line& line) {
            if (line.stream != ChildProcess::Stream::out)
                return false;
            auto value = parse(line.text);
            return value && value->value("ready", false);
        },
        startTimeout);
    if (!ready)
        throw std::runtime_error("browser did not start");
}

size_t BrowserPeer::mark() const { return process_.lines().size(); }

nlohmann::json BrowserPeer::call(const std::string& command, nlohmann::json args, std::chrono::milliseconds timeout)
{
    const int id = nextId_++;
    const size_t from = mark();
    const nlohmann::json request = {{"id", id}, {"cmd", command}, {"args", std::move(args)}};
    if (!process_.writeLine(request.dump()))
        throw std::runtime_error("browser is gone");
    std::optional<nlohmann::json> reply;
    process_.waitForLine(
        [&](const ChildProcess::Line& line) {
            if (line.stream != ChildProcess::Stream::out)
                return false;
            auto value = parse(line.text);
            if (!value || !value->contains("id") || (*value)["id"] != id)
                return false;
            reply = std::move(value);
            return true;
        },
        timeout, from);
    if (!reply)
        throw std::runtime_error("browser command " + command + " timed out");
    if (reply->contains("error"))
        throw std::runtime_error("browser command " + command + ": " + (*reply)["error"].dump());
    return (*reply)["result"];
}

std::optional<nlohmann::json> BrowserPeer::waitEvent(const std::function<bool(const nlohmann::json&)>& match,
                                                     std::chrono::milliseconds timeout, size_t from)
{
    std::optional<nlohmann::json> found;
    process_.waitForLine(
        [&](const ChildProcess::Line& line) {
            if (line.stream != ChildProcess::Stream::out)
                return false;
            auto value = parse(line.text);
            if (!value || !value->contains("event") || !match((*value)["event"]))
                return false;
            found = (*value)["event"];
            return true;
        },
        timeout, from);
    return found;
}

std::vector<nlohmann::json> BrowserPeer::collectEvents(const std::function<bool(const nlohmann::json&)>& match,
                                                       size_t count, std::chrono::milliseconds timeout, size_t from)
{
    std::vector<nlohmann::json> found;
    process_.waitForLine(
        [&](const ChildProcess::Line& line) {
            if (line.stream != ChildProcess::Stream::out)
                return false;
            auto value = parse(line.text);
            if (value && value->contains("event") && match((*value)["event"]))
                found.push_back((*value)["event"]);
            return found.size() >= count;
        },
        timeout, from);
    return found;
}

nlohmann::json BrowserPeer::bytes(const std::vector<std::uint8_t>& data)
{
    std::string text;
    text.reserve((data.size() + 2) / 3 * 4);
    for (size_t i = 0; i < data.size(); i += 3)
    {
        const unsigned a = data[i];
        const unsigned b = i + 1 < data.size() ? data[i + 1] : 0;
        const unsigned c = i + 2 < data.size() ? data[i + 2] : 0;
        const unsigned triple = (a << 16) | (b << 8) | c;
        text += alphabet[(triple >> 18) & 63];
        text += alphabet[(triple >> 12) & 63];
        text += i + 1 < data.size() ? alphabet[(triple >> 6) & 63] : '=';
        text += i + 2 < data.size() ? alphabet[triple & 63] : '=';
    }
    return {{"$bytes", text}};
}

std::vector<std::uint8_t> BrowserPeer::bytesOf(const nlohmann::json& value)
{
    std::vector<std::uint8_t> out;
    if (!value.is_object() || !value.contains("$bytes") || !value["$bytes"].is_string())
        return out;
    const std::string text = value["$bytes"];
    unsigned buffer = 0;
    int bits = 0;
    for (char ch : text)
    {
        const char* at = std::strchr(alphabet, ch);
        if (ch == '=' || !at || !*at)
            break;
        buffer = (buffer << 6) | unsigned(at - alphabet);
        bits += 6;
        if (bits >= 8)
        {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((buffer >> bits) & 0xff));
        }
    }
    return out;
}

}  // namespace lumbrane::test
