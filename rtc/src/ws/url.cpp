#include "ws/url.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <boost/asio/ip/address.hpp>

namespace rtc::impl {
namespace {

[[noreturn]] void invalid(const char* reason)
{
    throw std::invalid_argument(std::string("Invalid WebSocket URL: ") + reason);
}

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Spaces and control characters would break the request line or smuggle in header lines.
bool fitsRequestLine(const std::string& text)
{
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return c > 0x20 && c < 0x7f; });
}

bool isHostNameChar(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

std::uint16_t defaultPort(bool secure) { return secure ? 443 : 80; }

}  // namespace

std::string WebSocketUrl::hostHeader() const
{
    std::string header = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (port != defaultPort(secure))
        header += ":" + std::to_string(port);
    return header;
}

std::string WebSocketUrl::target() const { return query.empty() ? path : path + "?" + query; }

std::string WebSocketUrl::redacted() const
{
    std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return std::string(secure ? "wss://" : "ws://") + shown + ":" + std::to_string(port) + path;
}

WebSocketUrl parseWebSocketUrl(const std::string& url)
{
    WebSocketUrl result;
    const auto schemeEnd = url.find("://");
    if (schemeEnd == std::string::npos)
        invalid("no scheme");
    const std::string scheme = lower(url.substr(0, schemeEnd));
    if (scheme == "wss")
        result.secure = true;
    else if (scheme != "ws")
        invalid("scheme is neither ws nor wss");

    std::string rest = url.substr(schemeEnd + 3);
    if (const auto hash = rest.find('#'); hash != std::string::npos)
        rest.resize(hash);
    const auto authorityEnd = rest.find_first_of("/?");
    std::string authority = rest.substr(0, authorityEnd);
    std::string tail = authorityEnd == std::string::npos ? std::string() : rest.substr(authorityEnd);

    if (authority.find('@') != std::string::npos)
        invalid("user information is not supported");

    std::string portText;
    bool hasPort = false;
    if (!authority.empty() && authority.front() == '[')
    {
        const auto close = authority.find(']');
        if (close == std::string::npos)
            invalid("unterminated IPv6 address");
        result.host = authority.substr(1, close - 1);
        boost::system::error_code ec;
        boost::asio::ip::make_address_v6(result.host, ec);
        if (ec)
            invalid("bad IPv6 address");
        result.hostIsAddress = true;
        const std::string after = authority.substr(close + 1);
        if (!after.empty())
        {
            if (after.front() != ':')
                invalid("bad host");
            hasPort = true;
            portText = after.substr(1);
        }
    }
    else
    {
        const auto colon = authority.find(':');
        result.host = authority.substr(0, colon);
        if (colon != std::string::npos)
        {
            hasPort = true;
            portText = authority.substr(colon + 1);
        }
        if (!std::all_of(result.host.begin(), result.host.end(),
                         [](unsigned char c) { return isHostNameChar(c); }))
            invalid("bad host");
        boost::system::error_code ec;
        boost::asio::ip::make_address_v4(result.host, ec);
        result.hostIsAddress = !ec;
    }
    if (result.host.empty())
        invalid("no host");

    result.port = defaultPort(result.secure);
    if (hasPort)
    {
        if (portText.empty() || portText.size() > 5 ||
            !std::all_of(portText.begin(), portText.end(), [](unsigned char c) { return std::isdigit(c); }))
            invalid("bad port");
        const int port = std::stoi(portText);
        if (port < 1 || port > 65535)
            invalid("bad port");
        result.port = static_cast<std::uint16_t>(port);
    }

    const auto question = tail.find('?');
    result.path = tail.substr(0, question);
    if (question != std::string::npos)
        result.query = tail.substr(question + 1);
    if (result.path.empty())
        result.path = "/";
    if (!fitsRequestLine(result.path))
        invalid("bad path");
    if (!fitsRequestLine(result.query))
        invalid("bad characters in the query");
    return result;
}

}  // namespace rtc::impl
