#pragma once

#include <cstdint>
#include <string>

namespace rtc::impl {

// A ws:// or wss:// URL split for connecting. The query travels to the server but never into a
// log line or an error text (signalling servers take API keys and tokens there).
struct WebSocketUrl
{
    bool secure = false;
    std::string host;  // without brackets for an IPv6 literal
    bool hostIsAddress = false;
    std::uint16_t port = 0;
    std::string path;   // starts with '/'
    std::string query;  // without the '?'

    // The Host header: brackets around IPv6, the port unless it is the scheme's default.
    std::string hostHeader() const;
    // The request target: path and query.
    std::string target() const;
    // For logs: scheme, host, port and path, never the query.
    std::string redacted() const;
};

// Throws std::invalid_argument, whose text never holds the query, for a URL it cannot use.
WebSocketUrl parseWebSocketUrl(const std::string& url);

}  // namespace rtc::impl
