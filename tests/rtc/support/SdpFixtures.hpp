#pragma once

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace rtc::impl::test {

// Real SDP captured from Chromium through PeerJS, as tests/fixtures/sdp/<name>.sdp holds it.
inline std::string sdpFixture(const std::string& name)
{
    std::ifstream in(std::string(LUMBRANE_FIXTURES_DIR) + "/sdp/" + name + ".sdp", std::ios::binary);
    if (!in)
        throw std::runtime_error("missing SDP fixture " + name);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces the first occurrence of `from` (which must be there) by `to`.
inline std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    auto at = text.find(from);
    if (at == std::string::npos)
        throw std::logic_error("fixture does not contain " + from);
    return text.replace(at, from.size(), to);
}

}  // namespace rtc::impl::test
