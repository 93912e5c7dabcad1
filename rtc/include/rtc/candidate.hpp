#pragma once

#include <cstdint>
#include <iosfwd>

#include "common.hpp"

namespace rtc {

// One ICE candidate line (RFC 8839) with the media id it belongs to. Nothing is resolved:
// a numeric IPv4 or IPv6 address counts as resolved, any host name (an mDNS ".local" name
// included) is kept as text and stays unresolved.
class Candidate
{
public:
    enum class Family
    {
        Unresolved,
        Ipv4,
        Ipv6
    };
    enum class Type
    {
        Unknown,
        Host,
        ServerReflexive,
        PeerReflexive,
        Relayed
    };
    enum class TransportType
    {
        Unknown,
        Udp,
        TcpActive,
        TcpPassive,
        TcpSo,
        TcpUnknown
    };

    // An empty candidate: candidate() is "" and type() Unknown.
    Candidate();
    // "candidate:..." with or without a leading "a=" and trailing line end. Throws
    // std::invalid_argument when the line is not a candidate.
    Candidate(string candidate);
    Candidate(string candidate, string mid);

    // Sets the mid only when the candidate has none.
    void hintMid(string mid);
    void setMid(string mid);

    string foundation() const;
    uint32_t component() const;
    Type type() const;
    TransportType transportType() const;
    uint32_t priority() const;

    // "candidate:..." without "a=", as a browser's RTCIceCandidate carries it.
    string candidate() const;
    string mid() const;
    // "a=candidate:...", as an SDP line.
    operator string() const;

    bool operator==(const Candidate& other) const;
    bool operator!=(const Candidate& other) const;

    bool isResolved() const;
    Family family() const;
    // Only for a resolved candidate.
    optional<string> address() const;
    optional<uint16_t> port() const;
    // The host part as written, e.g. "9b36....local" for an mDNS candidate.
    string hostname() const;
    bool isMdns() const;

private:
    string mFoundation;
    uint32_t mComponent = 0;
    uint32_t mPriority = 0;
    string mTransportString;
    string mTypeString;
    Type mType = Type::Unknown;
    TransportType mTransportType = TransportType::Unknown;
    string mNode;
    uint16_t mPort = 0;
    Family mFamily = Family::Unresolved;
    string mTail;
    optional<string> mMid;
};

}  // namespace rtc

std::ostream& operator<<(std::ostream& out, const rtc::Candidate& candidate);
std::ostream& operator<<(std::ostream& out, rtc::Candidate::Type type);
std::ostream& operator<<(std::ostream& out, rtc::Candidate::TransportType transportType);
