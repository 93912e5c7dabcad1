#include "support/StunCheck.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <random>
#include <sstream>
#include <vector>

namespace lumbrane::test {
namespace {

constexpr std::uint32_t kMagicCookie = 0x2112A442;

void put16(std::vector<std::uint8_t>& out, std::uint16_t v)
{
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v)
{
    put16(out, static_cast<std::uint16_t>(v >> 16));
    put16(out, static_cast<std::uint16_t>(v));
}

void attribute(std::vector<std::uint8_t>& out, std::uint16_t type, const std::uint8_t* value, size_t size)
{
    put16(out, type);
    put16(out, static_cast<std::uint16_t>(size));
    out.insert(out.end(), value, value + size);
    while (out.size() % 4 != 0)
        out.push_back(0);
}

// The message length field counts everything after the 20-byte header.
void setLength(std::vector<std::uint8_t>& message, size_t bodySize)
{
    message[2] = static_cast<std::uint8_t>(bodySize >> 8);
    message[3] = static_cast<std::uint8_t>(bodySize);
}

std::uint32_t crc32(const std::vector<std::uint8_t>& data)
{
    std::uint32_t crc = 0xFFFFFFFF;
    for (std::uint8_t byte : data)
    {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320 & (0u - (crc & 1)));
    }
    return ~crc;
}

}  // namespace

std::optional<IceCredentials> iceCredentialsOf(const std::string& sdp)
{
    IceCredentials found;
    std::istringstream lines(sdp);
    for (std::string line; std::getline(lines, line);)
    {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.rfind("a=ice-ufrag:", 0) == 0)
            found.ufrag = line.substr(12);
        else if (line.rfind("a=ice-pwd:", 0) == 0)
            found.pwd = line.substr(10);
    }
    if (found.ufrag.empty() || found.pwd.empty())
        return std::nullopt;
    return found;
}

std::optional<std::uint16_t> loopbackCandidatePort(const std::string& line)
{
    // candidate:<foundation> <component> <transport> <priority> <address> <port> typ <type>
    std::istringstream words(line.rfind("a=", 0) == 0 ? line.substr(2) : line);
    std::string foundation, component, transport, priority, address, typ, type;
    unsigned port = 0;
    if (!(words >> foundation >> component >> transport >> priority >> address >> port >> typ >> type))
        return std::nullopt;
    if (component != "1" || (transport != "UDP" && transport != "udp") || address != "127.0.0.1" || type != "host" ||
        port == 0 || port > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(port);
}

StunCheck::StunCheck()
{
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
    {
        ::close(fd_);
        fd_ = -1;
    }
}

StunCheck::~StunCheck()
{
    if (fd_ >= 0)
        ::close(fd_);
}

namespace {

// Signs (when key is not empty) and ends a message whose header and attributes are in place.
void finish(std::vector<std::uint8_t>& message, const std::string& key)
{
    if (!key.empty())
    {
        // The HMAC covers the message with its length already counting the integrity attribute.
        setLength(message, message.size() - 20 + 24);
        unsigned char mac[EVP_MAX_MD_SIZE];
        unsigned macSize = 0;
        HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), message.data(), message.size(), mac, &macSize);
        attribute(message, 0x0008, mac, macSize);
    }
    setLength(message, message.size() - 20 + 8);
    std::vector<std::uint8_t> value;
    put32(value, crc32(message) ^ 0x5354554E);
    attribute(message, 0x8028, value.data(), value.size());
}

sockaddr_in loopback(std::uint16_t port)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return to;
}

bool sendTo(int fd, const std::vector<std::uint8_t>& message, const sockaddr_in& to)
{
    return ::sendto(fd, message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(message.size());
}

}  // namespace

bool StunCheck::send(std::uint16_t port, const std::string& username, const std::string& key)
{
    if (fd_ < 0)
        return false;
    static thread_local std::mt19937 random{std::random_device{}()};
    std::vector<std::uint8_t> message;
    put16(message, 0x0001);  // binding request
    put16(message, 0);
    put32(message, kMagicCookie);
    for (int i = 0; i < 12; ++i)
        message.push_back(static_cast<std::uint8_t>(random()));

    attribute(message, 0x0006, reinterpret_cast<const std::uint8_t*>(username.data()), username.size());
    std::vector<std::uint8_t> value;
    put32(value, 0x6E7F1EFF);  // a peer-reflexive priority
    attribute(message, 0x0024, value.data(), value.size());
    value.clear();
    put32(value, static_cast<std::uint32_t>(random()));
    put32(value, static_cast<std::uint32_t>(random()));
    attribute(message, 0x802A, value.data(), value.size());  // ICE-CONTROLLING, a tie-breaker
    finish(message, key);
    return sendTo(fd_, message, loopback(port));
}

std::optional<int> StunCheck::answer(std::chrono::milliseconds timeout)
{
    if (fd_ < 0)
        return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The peer's own checks come to this socket too: only answers count.
    for (int datagrams = 0; datagrams < 64; ++datagrams)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return std::nullopt;
        std::uint8_t buffer[1500];
        const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
        if (got < 20)
            continue;
        const int type = (buffer[0] << 8) | buffer[1];
        if ((type & 0x0100) != 0)  // a response, success or error
            return type;
    }
    return std::nullopt;
}

}  // namespace lumbrane::test
