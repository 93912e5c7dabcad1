#include "rtc/configuration.hpp"

#include "sdp/text.hpp"

namespace rtc {

namespace {

using impl::sdp::fail;

constexpr uint16_t kDefaultPort = 3478;
constexpr uint16_t kDefaultTlsPort = 5349;

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

string percentDecode(std::string_view text)
{
    string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        int high = i + 2 < text.size() ? hexValue(text[i + 1]) : -1;
        int low = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
        if (high < 0 || low < 0)
            fail("Invalid percent-encoding in ICE server credentials");
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

uint16_t parsePort(std::string_view text)
{
    auto port = impl::sdp::parseNumber<uint16_t>(text, "ICE server port");
    if (port == 0)
        fail("Invalid ICE server port");
    return port;
}

// "host", "host:port", "[v6]" or "[v6]:port".
void parseHostPort(std::string_view text, string& hostname, uint16_t& port)
{
    std::string_view host = text;
    std::optional<std::string_view> portText;
    if (!text.empty() && text.front() == '[') {
        size_t close = text.find(']');
        if (close == std::string_view::npos)
            fail("Invalid ICE server IPv6 address");
        host = text.substr(1, close - 1);
        std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':')
                fail("Invalid ICE server address");
            portText = rest.substr(1);
        }
    } else if (size_t colon = text.find(':'); colon != std::string_view::npos) {
        host = text.substr(0, colon);
        portText = text.substr(colon + 1);
    }
    if (host.empty())
        fail("ICE server URL has no host");
    if (host.find_first_of(" \t/@?#[]") != std::string_view::npos || !impl::sdp::isPrintable(host))
        fail("Invalid ICE server host");
    hostname = string(host);
    if (portText)
        port = parsePort(*portText);
}

}  // namespace

IceServer::IceServer(const string& url)
    : port(kDefaultPort), type(Type::Stun), relayType(RelayType::TurnUdp)
{
    std::string_view rest = url;
    size_t colon = rest.find(':');
    if (colon == std::string_view::npos)
        fail("ICE server URL has no scheme");
    string scheme = impl::sdp::toLower(rest.substr(0, colon));
    rest.remove_prefix(colon + 1);
    // Some configurations write "stun://host"; the authority form means the same here.
    if (rest.starts_with("//"))
        rest.remove_prefix(2);

    bool secure = false;
    if (scheme == "stun") {
        type = Type::Stun;
    } else if (scheme == "stuns") {
        type = Type::Stun;
        secure = true;
    } else if (scheme == "turn") {
        type = Type::Turn;
    } else if (scheme == "turns") {
        type = Type::Turn;
        secure = true;
        relayType = RelayType::TurnTls;
    } else {
        fail("Unsupported ICE server URL scheme");
    }
    if (secure)
        port = kDefaultTlsPort;

    std::optional<std::string_view> query;
    if (size_t q = rest.find('?'); q != std::string_view::npos) {
        query = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }
    if (rest.find('#') != std::string_view::npos)
        fail("Invalid ICE server URL");

    // The credential may itself hold '@' only percent-encoded, so the last '@' ends it.
    if (size_t at = rest.rfind('@'); at != std::string_view::npos) {
        if (type != Type::Turn)
            fail("STUN server URL cannot carry credentials");
        std::string_view userInfo = rest.substr(0, at);
        rest.remove_prefix(at + 1);
        auto [user, pass] = impl::sdp::splitAttribute(userInfo);
        username = percentDecode(user);
        password = pass ? percentDecode(*pass) : string();
    }
    parseHostPort(rest, hostname, port);

    if (query) {
        if (type != Type::Turn)
            fail("STUN server URL cannot carry a query");
        size_t eq = query->find('=');
        if (eq == std::string_view::npos || query->substr(0, eq) != "transport")
            fail("Unsupported ICE server URL query");
        std::string_view value = query->substr(eq + 1);
        if (impl::sdp::equalsIgnoreCase(value, "tcp"))
            relayType = secure ? RelayType::TurnTls : RelayType::TurnTcp;
        else if (impl::sdp::equalsIgnoreCase(value, "udp") && !secure)
            relayType = RelayType::TurnUdp;
        else
            fail("Unsupported TURN transport");
    }
}

IceServer::IceServer(string hostname_, uint16_t port_)
    : hostname(std::move(hostname_)), port(port_), type(Type::Stun), relayType(RelayType::TurnUdp)
{
}

IceServer::IceServer(string hostname_, string service_)
    : IceServer(std::move(hostname_), parsePort(service_))
{
}

IceServer::IceServer(string hostname_, uint16_t port_, string username_, string password_,
                     RelayType relayType_)
    : hostname(std::move(hostname_)),
      port(port_),
      type(Type::Turn),
      username(std::move(username_)),
      password(std::move(password_)),
      relayType(relayType_)
{
}

IceServer::IceServer(string hostname_, string service_, string username_, string password_,
                     RelayType relayType_)
    : IceServer(std::move(hostname_), parsePort(service_), std::move(username_), std::move(password_),
                relayType_)
{
}

}  // namespace rtc
