/*
 * Turns one ICE candidate line into typed fields and writes it back as text. The parsing
 * constructor checks the fixed fields, sorts type, transport and address family into enums, and
 * keeps what follows as a plain tail. candidate() rebuilds the line from the stored fields, and
 * equality, the string conversion and stream output go through it. The mid is not part of the
 * line: it is stored beside it, by constructor, hintMid or setMid.
 */
#include "rtc/candidate.hpp"

#include <arpa/inet.h>

#include <ostream>

#include "sdp/text.hpp"

namespace rtc {

namespace {

using impl::sdp::equalsIgnoreCase;
using impl::sdp::fail;

// inet_pton takes numeric literals only and returns 1 on success, so no name lookup happens here.
// A host name ends up Unresolved.
Candidate::Family familyOf(const string& node)
{
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, node.c_str(), &v4) == 1)
        return Candidate::Family::Ipv4;
    if (inet_pton(AF_INET6, node.c_str(), &v6) == 1)
        return Candidate::Family::Ipv6;
    return Candidate::Family::Unresolved;
}

// Unknown is a result, not an error: mTypeString keeps the received word, so candidate() still
// writes it back.
Candidate::Type typeOf(std::string_view text)
{
    if (equalsIgnoreCase(text, "host"))
        return Candidate::Type::Host;
    if (equalsIgnoreCase(text, "srflx"))
        return Candidate::Type::ServerReflexive;
    if (equalsIgnoreCase(text, "prflx"))
        return Candidate::Type::PeerReflexive;
    if (equalsIgnoreCase(text, "relay"))
        return Candidate::Type::Relayed;
    return Candidate::Type::Unknown;
}

bool endsWithIgnoreCase(std::string_view text, std::string_view suffix)
{
    // The size test comes first because sizes are unsigned: with a text shorter than the suffix
    // the subtraction would wrap and substr would throw.
    return text.size() >= suffix.size() && equalsIgnoreCase(text.substr(text.size() - suffix.size()), suffix);
}

}  // namespace

Candidate::Candidate() = default;

Candidate::Candidate(string candidate, string mid) : Candidate(std::move(candidate))
{
    mMid = std::move(mid);
}

Candidate::Candidate(string candidate)
{
    std::string_view line = candidate;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.remove_suffix(1);
    // Both the bare "candidate:..." form and the full "a=candidate:..." line are taken;
    // Description::parse passes the full line.
    if (line.starts_with("a="))
        line.remove_prefix(2);
    if (!line.starts_with("candidate:"))
        fail("Not an ICE candidate");
    // 10 is the length of "candidate:", so the foundation becomes the first token.
    line.remove_prefix(10);
    if (!impl::sdp::isPrintable(line))
        fail("Invalid ICE candidate");

    auto parts = impl::sdp::tokens(line);
    // foundation component transport priority address port "typ" type
    if (parts.size() < 8 || parts[6] != "typ")
        fail("Invalid ICE candidate");
    if (parts[0].size() > 32 || !impl::sdp::isIceChars(parts[0]))
        fail("Invalid ICE candidate foundation");
    mFoundation = string(parts[0]);
    mComponent = impl::sdp::parseNumber<uint32_t>(parts[1], "ICE candidate component");
    if (mComponent < 1 || mComponent > 256)
        fail("Invalid ICE candidate component");
    mTransportString = string(parts[2]);
    mPriority = impl::sdp::parseNumber<uint32_t>(parts[3], "ICE candidate priority");
    mNode = string(parts[4]);
    mPort = impl::sdp::parseNumber<uint16_t>(parts[5], "ICE candidate port");
    mTypeString = string(parts[7]);
    mType = typeOf(mTypeString);
    mFamily = familyOf(mNode);

    // A TCP candidate starts as TcpUnknown and is refined below if a tcptype follows. Any other
    // transport word is not refused; it leaves mTransportType at its initial value.
    bool tcp = equalsIgnoreCase(mTransportString, "tcp");
    if (equalsIgnoreCase(mTransportString, "udp"))
        mTransportType = TransportType::Udp;
    else if (tcp)
        mTransportType = TransportType::TcpUnknown;

    // The rest is name/value pairs (raddr, rport, tcptype, generation, ufrag, network-id...);
    // only tcptype matters here, the others are carried through unchanged.
    for (size_t i = 8; i < parts.size(); ++i) {
        // The tail gets no leading space, as candidate() puts one before it: the parts
        // "generation" and "0" become "generation 0".
        if (!mTail.empty())
            mTail += ' ';
        mTail += parts[i];
        // The bound on i + 1 keeps a closing tcptype without a value from reading past the end;
        // the word still goes into the tail.
        if (tcp && parts[i] == "tcptype" && i + 1 < parts.size()) {
            std::string_view kind = parts[i + 1];
            if (kind == "active")
                mTransportType = TransportType::TcpActive;
            else if (kind == "passive")
                mTransportType = TransportType::TcpPassive;
            else if (kind == "so")
                mTransportType = TransportType::TcpSo;
        }
    }
}

// Fills a gap only: a mid already set, even an empty one, stays. setMid overwrites.
void Candidate::hintMid(string mid)
{
    if (!mMid)
        mMid = std::move(mid);
}

void Candidate::setMid(string mid)
{
    mMid = std::move(mid);
}

string Candidate::foundation() const
{
    return mFoundation;
}

uint32_t Candidate::component() const
{
    return mComponent;
}

Candidate::Type Candidate::type() const
{
    return mType;
}

Candidate::TransportType Candidate::transportType() const
{
    return mTransportType;
}

uint32_t Candidate::priority() const
{
    return mPriority;
}

string Candidate::candidate() const
{
    // A default-constructed candidate has no foundation and gives an empty string instead of a
    // half-filled line.
    if (mFoundation.empty())
        return {};
    string out = "candidate:" + mFoundation + ' ' + std::to_string(mComponent) + ' ' + mTransportString +
                 ' ' + std::to_string(mPriority) + ' ' + mNode + ' ' + std::to_string(mPort) + " typ " +
                 mTypeString;
    if (!mTail.empty())
        out += ' ' + mTail;
    return out;
}

string Candidate::mid() const
{
    return mMid.value_or("");
}

Candidate::operator string() const
{
    return "a=" + candidate();
}

// Compares the rendered text, so the tail counts: the same address and port with another
// generation value is a different candidate. An unset mid equals an empty one, since mid() gives
// "" for both.
bool Candidate::operator==(const Candidate& other) const
{
    return candidate() == other.candidate() && mid() == other.mid();
}

bool Candidate::operator!=(const Candidate& other) const
{
    return !(*this == other);
}

bool Candidate::isResolved() const
{
    return mFamily != Family::Unresolved;
}

Candidate::Family Candidate::family() const
{
    return mFamily;
}

optional<string> Candidate::address() const
{
    if (!isResolved())
        return std::nullopt;
    return mNode;
}

// Withheld for an unresolved name although the port was parsed, so address() and port() are either
// both set or both empty. hostname() returns the node in either case.
optional<uint16_t> Candidate::port() const
{
    if (!isResolved())
        return std::nullopt;
    return mPort;
}

string Candidate::hostname() const
{
    return mNode;
}

bool Candidate::isMdns() const
{
    return !isResolved() && endsWithIgnoreCase(mNode, ".local");
}

}  // namespace rtc

std::ostream& operator<<(std::ostream& out, const rtc::Candidate& candidate)
{
    return out << candidate.candidate();
}

// For the known types these are the words typeOf reads, so the output maps back to the same enum
// value.
std::ostream& operator<<(std::ostream& out, rtc::Candidate::Type type)
{
    using Type = rtc::Candidate::Type;
    switch (type) {
    case Type::Host:
        return out << "host";
    case Type::ServerReflexive:
        return out << "srflx";
    case Type::PeerReflexive:
        return out << "prflx";
    case Type::Relayed:
        return out << "relay";
    default:
        return out << "unknown";
    }
}

// Display names, not SDP tokens: "TCP_active" stands for what the line spells as transport tcp
// plus "tcptype active".
std::ostream& operator<<(std::ostream& out, rtc::Candidate::TransportType transportType)
{
    using TransportType = rtc::Candidate::TransportType;
    switch (transportType) {
    case TransportType::Udp:
        return out << "UDP";
    case TransportType::TcpActive:
        return out << "TCP_active";
    case TransportType::TcpPassive:
        return out << "TCP_passive";
    case TransportType::TcpSo:
        return out << "TCP_so";
    case TransportType::TcpUnknown:
        return out << "TCP_unknown";
    default:
        return out << "unknown";
    }
}
