#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rtc::impl {

// One candidate as a browser trickles it: the value of an RFC 8839 "candidate" attribute.
struct CandidateLine
{
    enum class Type
    {
        Host,
        ServerReflexive,
        PeerReflexive,
        Relayed
    };

    std::string foundation;
    unsigned component = 0;
    std::string transport;  // lower-case ("udp", "tcp", ...)
    std::uint32_t priority = 0;
    std::string address;  // as written: an IP literal, or a name such as "<uuid>.local"
    std::uint16_t port = 0;
    Type type = Type::Host;
    std::string relatedAddress;  // empty when the line has no "raddr"
    std::uint16_t relatedPort = 0;

    // Accepts "candidate:..." with or without a leading "a=", surrounding white space or CR/LF,
    // and any extension tokens after the type (Chromium's generation, ufrag, network-id, ...).
    // On a malformed line returns nothing and says why in `error`.
    static std::optional<CandidateLine> parse(std::string_view line, std::string* error = nullptr);

    bool isMdns() const;
    bool isIpLiteral() const;
    bool isLoopback() const;
};

const char* toString(CandidateLine::Type type);

}  // namespace rtc::impl
