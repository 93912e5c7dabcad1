#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "ws/url.hpp"

// The input is a signalling server URL as a user may type it, with a query holding a key.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string typed(reinterpret_cast<const char*>(data), size);
    const std::string secret = "QQsecretQQ";
    const std::string url = typed + (typed.find('?') == std::string::npos ? "?" : "&") + "key=" + secret;
    try
    {
        const auto parsed = rtc::impl::parseWebSocketUrl(url);
        const std::string header = parsed.hostHeader();
        const std::string target = parsed.target();
        const std::string shown = parsed.redacted();
        if (parsed.path.empty() || parsed.path[0] != '/' || parsed.port == 0 || parsed.host.empty())
            std::abort();
        // After a '#' the key is no query any more; otherwise it never shows (unless typed).
        if (typed.find('#') == std::string::npos && typed.find(secret) == std::string::npos &&
            (shown.find(secret) != std::string::npos || header.find(secret) != std::string::npos))
            std::abort();
        (void)target;
    }
    catch (const std::invalid_argument& e)
    {
        if (std::string(e.what()).find(secret) != std::string::npos)
            std::abort();
    }
    return 0;
}
