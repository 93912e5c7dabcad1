#pragma once

#include <cstdint>

#include "common.hpp"

namespace rtc {

// One STUN or TURN server. Deliberately has no stream operator or to-string: the password
// must never reach a log line.
struct IceServer
{
    enum class Type
    {
        Stun,
        Turn
    };
    enum class RelayType
    {
        TurnUdp,
        TurnTcp,
        TurnTls
    };

    // "stun:host[:port]", "stuns:host[:port]",
    // "turn:user:credential@host[:port][?transport=udp|tcp]", "turns:user:credential@host[:port]".
    // User and credential may be percent-encoded; an IPv6 host goes in brackets. Default port
    // 3478, or 5349 for stuns/turns. Throws std::invalid_argument for anything else; the
    // message never quotes the URL.
    IceServer(const string& url);

    // STUN
    IceServer(string hostname, uint16_t port);
    IceServer(string hostname, string service);

    // TURN
    IceServer(string hostname, uint16_t port, string username, string password,
              RelayType relayType = RelayType::TurnUdp);
    IceServer(string hostname, string service, string username, string password,
              RelayType relayType = RelayType::TurnUdp);

    string hostname;
    uint16_t port;
    Type type;
    string username;
    string password;
    RelayType relayType;
};

enum class TransportPolicy
{
    All,
    Relay
};

struct Configuration
{
    std::vector<IceServer> iceServers;

    // Relay: only relayed candidates are gathered and used.
    TransportPolicy iceTransportPolicy = TransportPolicy::All;
    // ICE-TCP candidates are gathered and accepted only when set.
    bool enableIceTcp = false;

    // Keeps ICE on loopback addresses, for tests: candidates are gathered on the loopback
    // interface only, no mDNS names are made or looked up, no STUN or TURN server is
    // contacted (iceServers is ignored), and remote candidates that are not loopback
    // addresses are ignored, so no check ever leaves the machine. Without it, a machine that
    // has no address but loopback gathers on loopback all the same (and contacts no server),
    // so that peers on one machine with its network off still meet.
    bool enableLoopbackOnly = false;

    // Local UDP ports for ICE.
    uint16_t portRangeBegin = 1024;
    uint16_t portRangeEnd = 65535;

    // Network MTU; unset takes the library's default.
    optional<size_t> mtu;

    // Largest data-channel message we accept, announced as a=max-message-size; unset takes
    // the library's default (262144).
    optional<size_t> maxMessageSize;
};

}  // namespace rtc
