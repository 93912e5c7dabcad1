/*
 * Runs one ICE connection on a libnice agent with a single stream and component, and offers it as
 * a datagram link. The agent is created on the event loop thread and server names are looked up at
 * once, but gathering begins when it has been asked for and no lookup is outstanding. Remote
 * candidates wait for the peer's credentials, and outgoing datagrams wait in a bounded queue for a
 * connected pair. libnice's signals come back through static callbacks that drive the state, while
 * two timers turn a slow connect or a silent peer into Failed. Timers and lookups hold a weak
 * pointer to `alive_`, which stop() expires, so late ones leave the object alone.
 */
#include "ice/icetransport.hpp"

#include <arpa/inet.h>
#include <gio/gio.h>
#include <netinet/in.h>
#include <nice/agent.h>
#include <nice/interfaces.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>

#include "common/logging.hpp"
#include "ice/nicelog.hpp"

namespace rtc::impl {
namespace {

constexpr guint kComponent = 1;
// What we ask of the selected socket's receive buffer.
constexpr int kReceiveBuffer = 1024 * 1024;

// Remote text goes into log lines bounded and printable.
std::string printable(std::string_view text)
{
    // Counts input bytes, so a 250-byte text comes out as 200 characters and the three dots.
    constexpr size_t kMax = 200;
    std::string out;
    // The bytes must be unsigned here: std::isprint is undefined for negative values other than
    // EOF, which a plain char holding a UTF-8 byte can be.
    for (unsigned char c : text.substr(0, kMax))
        out += std::isprint(c) ? static_cast<char>(c) : '?';
    if (text.size() > kMax)
        out += "...";
    return out;
}

// Returns a view into the caller's text, so it is valid as long as that text is. Text that is all
// white space comes back empty, which addRemoteCandidate() reads as the end of candidates.
std::string_view trim(std::string_view text)
{
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && isSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back()))
        text.remove_suffix(1);
    return text;
}

// A loopback address can be missing (IPv6 switched off); libnice then fails the whole gathering.
bool canBind(int family, const char* ip)
{
    // Tries the address out with a throwaway UDP socket. A family the system does not support
    // already fails here.
    const int fd = ::socket(family, SOCK_DGRAM, 0);
    if (fd < 0)
        return false;
    // Zeroed storage leaves the port at 0, so the kernel picks a free one and the probe cannot
    // collide with a port in use.
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (family == AF_INET)
    {
        auto* sin = reinterpret_cast<sockaddr_in*>(&storage);
        sin->sin_family = AF_INET;
        inet_pton(AF_INET, ip, &sin->sin_addr);
        length = sizeof(sockaddr_in);
    }
    else
    {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&storage);
        sin6->sin6_family = AF_INET6;
        inet_pton(AF_INET6, ip, &sin6->sin6_addr);
        length = sizeof(sockaddr_in6);
    }
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) == 0;
    ::close(fd);
    return bound;
}

// What libnice gathers on when given no address: every one of the machine's but loopback.
bool haveAddressButLoopback()
{
    // FALSE leaves loopback addresses out. The list and its strings belong to the caller, and a
    // null list means there are none.
    GList* ips = nice_interfaces_get_local_ips(FALSE);
    const bool any = ips != nullptr;
    g_list_free_full(ips, g_free);
    return any;
}

// For log lines: an IPv6 address gets no brackets, so ::1 with port 5000 reads "::1:5000".
std::string addressString(const NiceAddress& address)
{
    char text[NICE_ADDRESS_STRING_LEN] = {};
    nice_address_to_string(&address, text);
    return std::string(text) + ":" + std::to_string(nice_address_get_port(&address));
}

// Host leaves the switch and shares the final return, so there is a result for every path while
// the compiler can still warn about an enumerator without a case.
NiceCandidateType niceType(CandidateLine::Type type)
{
    switch (type)
    {
    case CandidateLine::Type::ServerReflexive:
        return NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE;
    case CandidateLine::Type::PeerReflexive:
        return NICE_CANDIDATE_TYPE_PEER_REFLEXIVE;
    case CandidateLine::Type::Relayed:
        return NICE_CANDIDATE_TYPE_RELAYED;
    case CandidateLine::Type::Host:
        break;
    }
    return NICE_CANDIDATE_TYPE_HOST;
}

NiceRelayType niceRelayType(IceSettings::RelayType type)
{
    switch (type)
    {
    case IceSettings::RelayType::Tcp:
        return NICE_RELAY_TYPE_TURN_TCP;
    case IceSettings::RelayType::Tls:
        return NICE_RELAY_TYPE_TURN_TLS;
    case IceSettings::RelayType::Udp:
        break;
    }
    return NICE_RELAY_TYPE_TURN_UDP;
}

// Holds the agent until libnice has released its TURN allocations, then lets it go.
struct Closing
{
    // One reference to the agent, taken over from the transport and dropped in agentClosed().
    NiceAgent* agent;
    // The agent can still use its credentials while it closes, so they stay registered with
    // NiceLog until it is done.
    std::vector<std::string> secrets;
};

// Runs when the asynchronous close has finished, possibly after the transport is gone, so it works
// from the Closing record alone. The agent is released before the secrets are withdrawn.
void agentClosed(GObject*, GAsyncResult*, gpointer data)
{
    std::unique_ptr<Closing> closing(static_cast<Closing*>(data));
    g_object_unref(closing->agent);
    for (const auto& secret : closing->secrets)
        NiceLog::removeSecret(secret);
}

}  // namespace

// libnice's C callbacks; each one is disconnected in stop(), so `self` is alive whenever they run.
struct IceTransport::Signals
{
    static void newCandidate(NiceAgent* agent, NiceCandidate* candidate, gpointer data)
    {
        // The signal's user data is the transport itself, as passed to g_signal_connect() in
        // createAgent().
        auto* self = static_cast<IceTransport*>(data);
        gchar* sdp = nice_agent_generate_local_candidate_sdp(agent, candidate);
        std::string line = sdp ? sdp : "";
        g_free(sdp);
        // Callers get the bare "candidate:..." form, without the SDP line prefix.
        if (line.starts_with("a="))
            line.erase(0, 2);
        if (line.empty())
            return;
        RTC_LOG_DEBUG << "ICE local candidate " << line;
        // Calls a copy: the callback may call stop(), which clears `localCandidate_` and would
        // otherwise destroy the function while it runs.
        if (auto callback = self->localCandidate_)
            callback(line);
    }

    static void gatheringDone(NiceAgent*, guint, gpointer data)
    {
        auto* self = static_cast<IceTransport*>(data);
        RTC_LOG_DEBUG << "ICE local gathering done";
        if (auto callback = self->gatheringDone_)
            callback();
    }

    static void stateChanged(NiceAgent*, guint, guint component, guint state, gpointer data)
    {
        if (component != kComponent)
            return;
        RTC_LOG_DEBUG << "ICE component "
                      << nice_component_state_to_string(static_cast<NiceComponentState>(state));
        static_cast<IceTransport*>(data)->componentState(state);
    }

    // libnice signals the first binding request it accepted from the peer; one that fails its
    // USERNAME or MESSAGE-INTEGRITY check is answered with an error and not signalled (a test
    // holds libnice to that).
    static void initialBindingRequest(NiceAgent*, guint, gpointer data)
    {
        auto* self = static_cast<IceTransport*>(data);
        RTC_LOG_DEBUG << "ICE first check from the peer";
        // Taken out before the call, so it runs at most once and may itself stop the transport.
        if (auto callback = std::exchange(self->remoteCheck_, nullptr))
            callback();
    }

    static void selectedPair(NiceAgent*, guint, guint, NiceCandidate* local, NiceCandidate* remote, gpointer data)
    {
        static_cast<IceTransport*>(data)->growReceiveBuffer();
        RTC_LOG_DEBUG << "ICE selected pair " << addressString(local->addr) << " ("
                      << nice_candidate_type_to_string(local->type) << ") -> " << addressString(remote->addr)
                      << " (" << nice_candidate_type_to_string(remote->type) << ")";
    }

    static void received(NiceAgent*, guint, guint, guint length, gchar* buffer, gpointer data)
    {
        static_cast<IceTransport*>(data)->received(reinterpret_cast<const byte*>(buffer), length);
    }

    // What a pending lookup carries. It is allocated in resolveServers() and freed in resolved();
    // `owner` may be used only while `alive` has not expired.
    struct Resolve
    {
        std::weak_ptr<int> alive;
        IceTransport* owner;
        size_t slot;
    };

    // Runs for success, failure and cancellation alike, and frees the job in each case. After a
    // cancellation the owner may already be destroyed, so `alive` is checked before `owner` is
    // touched.
    static void resolved(GObject* resolver, GAsyncResult* result, gpointer data)
    {
        std::unique_ptr<Resolve> job(static_cast<Resolve*>(data));
        GError* error = nullptr;
        GList* addresses = g_resolver_lookup_by_name_finish(G_RESOLVER(resolver), result, &error);
        // libnice asks an IPv4 server from IPv4 bases only, and most hosts have one: prefer IPv4.
        GInetAddress* chosen = addresses ? G_INET_ADDRESS(addresses->data) : nullptr;
        // Takes the first IPv4 address, or the first address of the list when there is none. For
        // an answer of one IPv6 address followed by two IPv4 ones, the second entry is chosen.
        for (GList* it = addresses; it; it = it->next)
        {
            if (g_inet_address_get_family(G_INET_ADDRESS(it->data)) == G_SOCKET_FAMILY_IPV4)
            {
                chosen = G_INET_ADDRESS(it->data);
                break;
            }
        }
        std::string ip;
        if (chosen)
        {
            gchar* text = g_inet_address_to_string(chosen);
            ip = text;
            g_free(text);
        }
        g_resolver_free_addresses(addresses);
        const bool cancelled = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        if (error && !cancelled && !job->alive.expired())
        {
            RTC_LOG_WARN << "ICE server name did not resolve: " << error->message;
        }
        if (error)
            g_error_free(error);
        // A failed lookup is reported too, with an empty address. Without that the slot would stay
        // pending and gathering would not start.
        if (!job->alive.expired())
            job->owner->serverResolved(job->slot, std::move(ip));
    }
};

// The call is synchronous, so the agent exists, or the state is already Failed, when the
// constructor returns.
IceTransport::IceTransport(IceSettings settings, Role role) : settings_(std::move(settings)), role_(role)
{
    EventLoop::instance().invokeSync([this] { createAgent(); });
}

IceTransport::~IceTransport()
{
    // The handlers go first, so the Closed state that stop() reports does not reach an owner that
    // is busy destroying this object. Waiting for the loop also means none of its callbacks is
    // halfway through a member.
    EventLoop::instance().invokeSync([this] {
        onStateChange(nullptr);
        onReceive(nullptr);
        stop();
    });
}

namespace {

// Agents between learning the peer's credentials and a selected pair (or failure); network
// thread only.
int agentsChecking = 0;

// RFC 8445 (14.2) lets an agent pace its checks faster than the 50 ms default as long as the
// checks of all agents together go out at most once every 5 ms: each agent gets 5 ms times the
// agents checking now. Checks through a relay ride a TURN allocation that servers commonly
// police, so with a TURN server configured an agent keeps libnice's own 20 ms at least.
guint checkPacingMs(const IceSettings& settings, int agents)
{
    // With no relay in play, one agent gets 5 ms, three get 15 ms, and ten or more get 50 ms. With
    // a TURN server the result stays at 20 ms up to four agents, and five get 25 ms.
    const int floor = settings.turnServers.empty() || settings.loopbackOnly ? 5 : 20;
    return guint(std::clamp(5 * agents, floor, 50));
}

}  // namespace

// Gives back this agent's share of the count. `checking_` makes it harmless to repeat, which
// matters because connecting, failing and stopping may all call it for the same agent.
void IceTransport::leaveChecking()
{
    if (checking_)
    {
        checking_ = false;
        --agentsChecking;
    }
}

void IceTransport::createAgent()
{
    NiceLog::prepare();
    GMainContext* context = EventLoop::instance().context();
    // libnice's own consent freshness (0.1.21) sends one unrepeated check every 4-6 s, gives up
    // 10 s after the last answer, then refuses to send and, when controlling, never recovers:
    // two lost checks in a row end the call. Its keepalives are checks that ask for an answer
    // (they keep the peer's consent and the NAT binding fresh); expiry is ours, armConsentTimer().
    agent_ = nice_agent_new_full(context, NICE_COMPATIBILITY_RFC5245, NICE_AGENT_OPTION_ICE_TRICKLE);
    // The pace counts this agent in advance, as it is not in `agentsChecking` yet;
    // setRemoteCredentials() sets it again once checks can start.
    g_object_set(agent_, "controlling-mode", role_ == Role::Controlling ? TRUE : FALSE, "ice-tcp", FALSE, "upnp",
                 FALSE, "keepalive-conncheck", TRUE, "stun-pacing-timer", checkPacingMs(settings_, agentsChecking + 1),
                 nullptr);

    // The programs on a machine whose network is off still meet: with no address but
    // loopback, loopback is what they reach each other on.
    if (settings_.loopbackOnly)
        useLoopbackAddresses("loopback only");
    else if (!haveAddressButLoopback())
    {
        // Remembered for resolveServers(), which skips the servers in this case just as it does
        // for `loopbackOnly`.
        onLoopback_ = true;
        useLoopbackAddresses("no address but loopback");
    }

    // Stream ids start at 1, so 0 means failure. `stream_` then stays 0, and that is what the
    // other methods test before they hand it to libnice.
    stream_ = nice_agent_add_stream(agent_, 1);
    if (stream_ == 0)
    {
        RTC_LOG_ERROR << "ICE could not add a stream";
        changeState(State::Failed);
        return;
    }

    // Both ends at 0 mean no restriction. A range such as 0-50000 or 50000-40000 is reported and
    // ignored rather than failing the connection.
    if (settings_.portRangeBegin != 0 || settings_.portRangeEnd != 0)
    {
        if (settings_.portRangeBegin != 0 && settings_.portRangeBegin <= settings_.portRangeEnd)
        {
            nice_agent_set_port_range(agent_, stream_, kComponent, settings_.portRangeBegin, settings_.portRangeEnd);
        }
        else
        {
            RTC_LOG_WARN << "ICE port range " << settings_.portRangeBegin << "-" << settings_.portRangeEnd
                         << " is empty; any port will do";
        }
    }

    // libnice makes up the local credentials when the stream is added. The strings are ours to
    // free, and g_free() accepts the null they keep if the call fails.
    gchar* ufrag = nullptr;
    gchar* pwd = nullptr;
    if (nice_agent_get_local_credentials(agent_, stream_, &ufrag, &pwd))
    {
        localUfrag_ = ufrag;
        localPwd_ = pwd;
    }
    g_free(ufrag);
    g_free(pwd);
    addSecret(localPwd_);

    // Each handler gets `this` as its data, which lets stop() remove them all with one disconnect
    // by data. The receive callback is not a signal and has to be detached separately.
    g_signal_connect(agent_, "new-candidate-full", G_CALLBACK(Signals::newCandidate), this);
    g_signal_connect(agent_, "candidate-gathering-done", G_CALLBACK(Signals::gatheringDone), this);
    g_signal_connect(agent_, "component-state-changed", G_CALLBACK(Signals::stateChanged), this);
    g_signal_connect(agent_, "new-selected-pair-full", G_CALLBACK(Signals::selectedPair), this);
    g_signal_connect(agent_, "initial-binding-request-received", G_CALLBACK(Signals::initialBindingRequest), this);
    nice_agent_attach_recv(agent_, stream_, kComponent, context, Signals::received, this);

    // Comes last because a server given as an IP address is resolved within this call. Gathering
    // cannot start from here, since nothing has requested it yet.
    resolveServers();
}

// Once an agent has been given a local address, libnice gathers on the given ones instead of on
// every interface. An address that cannot be bound is therefore left out, and the other one still
// serves.
void IceTransport::useLoopbackAddresses(const char* why)
{
    for (auto [family, ip] : {std::pair{AF_INET, "127.0.0.1"}, std::pair{AF_INET6, "::1"}})
    {
        if (!canBind(family, ip))
        {
            RTC_LOG_DEBUG << "ICE " << why << ": " << ip << " is not available";
            continue;
        }
        RTC_LOG_DEBUG << "ICE " << why << ": gathering on " << ip;
        NiceAddress address;
        nice_address_init(&address);
        nice_address_set_from_string(&address, ip);
        nice_agent_add_local_address(agent_, &address);
    }
}

void IceTransport::resolveServers()
{
    // Nothing beyond this machine is reachable from loopback; a name lookup could only delay
    // the gathering.
    if (settings_.loopbackOnly || onLoopback_)
    {
        if (!settings_.stunServers.empty() || !settings_.turnServers.empty())
        {
            RTC_LOG_DEBUG << "ICE on loopback: STUN and TURN servers left out";
        }
        return;
    }
    // The slots are filled before any lookup starts. serverResolved() finds its server by slot
    // number, and serversPending() must see the whole list or gathering could begin early. Two
    // STUN servers and one TURN server give slots 0, 1 and 2, with slot 2 holding TURN index 0.
    for (size_t i = 0; i < settings_.stunServers.size(); ++i)
        servers_.push_back({false, i, {}, false});
    for (size_t i = 0; i < settings_.turnServers.size(); ++i)
    {
        addSecret(settings_.turnServers[i].username);
        addSecret(settings_.turnServers[i].password);
        servers_.push_back({true, i, {}, false});
    }

    for (size_t slot = 0; slot < servers_.size(); ++slot)
    {
        const auto& server = servers_[slot];
        const std::string& host =
            server.turn ? settings_.turnServers[server.index].host : settings_.stunServers[server.index].host;
        // An IP literal needs no lookup and settles its slot on the spot.
        if (g_hostname_is_ip_address(host.c_str()))
        {
            serverResolved(slot, host);
            continue;
        }
        // One cancellable serves every lookup of this transport, so stop() can end them together.
        if (!cancellable_)
            cancellable_ = g_cancellable_new();
        GResolver* resolver = g_resolver_get_default();
        g_resolver_lookup_by_name_async(resolver, host.c_str(), cancellable_, Signals::resolved,
                                        new Signals::Resolve{alive_, this, slot});
        g_object_unref(resolver);
    }
}

// Settles one slot; an empty `ip` means the name gave no address. Whichever comes last, the final
// lookup or the request to gather, starts the gathering.
void IceTransport::serverResolved(size_t slot, std::string ip)
{
    servers_[slot].ip = std::move(ip);
    servers_[slot].done = true;
    if (gatherRequested_ && !serversPending())
        startGathering();
}

bool IceTransport::serversPending() const
{
    // False for an empty list, so without servers gathering starts as soon as it is requested.
    return std::any_of(servers_.begin(), servers_.end(), [](const ServerSlot& s) { return !s.done; });
}

// Must run before gathering, which uses the servers the agent knows at that moment. The first STUN
// server in configured order that has an address is used: if the first of two names failed, the
// second one serves. TURN servers are added one after another, without such a limit.
void IceTransport::applyServers()
{
    bool haveStun = false;
    for (const auto& server : servers_)
    {
        if (server.ip.empty())
            continue;
        if (!server.turn)
        {
            const auto& stun = settings_.stunServers[server.index];
            if (haveStun)
            {
                RTC_LOG_DEBUG << "ICE uses one STUN server; " << stun.host << " left out";
                continue;
            }
            haveStun = true;
            g_object_set(agent_, "stun-server", server.ip.c_str(), "stun-server-port", guint{stun.port}, nullptr);
            RTC_LOG_DEBUG << "ICE STUN server " << stun.host << " (" << server.ip << "):" << stun.port;
            continue;
        }
        const auto& turn = settings_.turnServers[server.index];
        if (nice_agent_set_relay_info(agent_, stream_, kComponent, server.ip.c_str(), turn.port,
                                      turn.username.c_str(), turn.password.c_str(), niceRelayType(turn.relayType)))
        {
            RTC_LOG_DEBUG << "ICE TURN server " << turn.host << " (" << server.ip << "):" << turn.port;
        }
        else
        {
            RTC_LOG_WARN << "ICE TURN server " << turn.host << " refused by libnice";
        }
    }
}

void IceTransport::start() { gatherLocalCandidates(); }

// Repeated calls do nothing. If lookups are still out, this merely records the request and
// serverResolved() starts the gathering later.
void IceTransport::gatherLocalCandidates()
{
    if (stopped_ || gatherRequested_ || stream_ == 0)
        return;
    gatherRequested_ = true;
    armConnectTimer();
    if (!serversPending())
        startGathering();
}

void IceTransport::startGathering()
{
    if (gatherStarted_)
        return;
    gatherStarted_ = true;
    applyServers();
    // Candidates are signalled from inside this call: a callback may stop or destroy us.
    const std::weak_ptr<int> alive = alive_;
    // The result is kept in a local and `alive` is tested before fail(), because a candidate
    // callback may have destroyed the object by the time the call returns.
    const bool gathering = nice_agent_gather_candidates(agent_, stream_);
    if (!gathering && !alive.expired())
        fail("could not allocate local candidates");
}

// Returns true when the credentials are in force, including a repeat of the same ones. It also
// releases what was held back for them: the early candidates, then the end mark, then the connect
// timer.
bool IceTransport::setRemoteCredentials(const std::string& ufrag, const std::string& pwd)
{
    if (stopped_ || stream_ == 0)
        return false;
    if (haveRemoteCredentials_)
    {
        // A renegotiation repeats them; different ones would be an ICE restart.
        if (ufrag == remoteUfrag_ && pwd == remotePwd_)
            return true;
        RTC_LOG_WARN << "ICE remote credentials already set (no ICE restart); new ones ignored";
        return false;
    }
    if (ufrag.empty() || pwd.empty() ||
        !nice_agent_set_remote_credentials(agent_, stream_, ufrag.c_str(), pwd.c_str()))
    {
        RTC_LOG_WARN << "ICE remote credentials unusable (ufrag \"" << printable(ufrag) << "\")";
        return false;
    }
    addSecret(pwd);
    remoteUfrag_ = ufrag;
    remotePwd_ = pwd;
    haveRemoteCredentials_ = true;
    // Checks can start from here: this agent now shares the pace with the others checking.
    if (state() != State::Connected && !checking_)
    {
        checking_ = true;
        // Counted before the pace is worked out, so the figure includes this agent: the second one
        // to start checking, without TURN, gets 10 ms.
        ++agentsChecking;
        g_object_set(agent_, "stun-pacing-timer", checkPacingMs(settings_, agentsChecking), nullptr);
    }

    // Handing candidates to libnice can run callbacks that stop or destroy this object. The list
    // is moved to a local so that stop() clearing the member does not break the loop, and `alive`
    // is checked after each step. The result is still true, since the credentials were accepted.
    const std::weak_ptr<int> alive = alive_;
    auto early = std::exchange(earlyCandidates_, {});
    for (const auto& candidate : early)
    {
        passCandidate(candidate);
        if (alive.expired())
            return true;
    }
    // The peer's end mark came before its credentials. It is passed on after the candidates, as
    // libnice may give up sooner once it expects no more.
    if (remoteGatheringDone_)
    {
        nice_agent_peer_candidate_gathering_done(agent_, stream_);
        if (alive.expired())
            return true;
    }
    armConnectTimer();
    return true;
}

// Returns true for a candidate passed on or held back and for an end mark, false for one that is
// malformed or dropped. A refusal by libnice itself is logged in passCandidate() and does not
// change the result.
bool IceTransport::addRemoteCandidate(std::string_view line)
{
    if (stopped_ || stream_ == 0)
        return false;
    const std::string_view trimmed = trim(line);
    if (trimmed.empty() || trimmed == "a=end-of-candidates" || trimmed == "end-of-candidates")
    {
        endRemoteCandidates();
        return true;
    }

    std::string error;
    const auto candidate = CandidateLine::parse(trimmed, &error);
    if (!candidate)
    {
        RTC_LOG_WARN << "ICE remote candidate ignored: it " << error << ": " << printable(trimmed);
        return false;
    }
    // The first reason that applies is the one logged. The mDNS test precedes the IP test because
    // such a name would fail both, and the log should give the more exact reason.
    const char* dropped = nullptr;
    if (candidate->isMdns())
        dropped = "an mDNS name (the peer is learnt from its checks instead)";
    else if (candidate->transport != "udp")
        dropped = "not UDP (ICE-TCP is off)";
    else if (candidate->component != kComponent)
        dropped = "not for component 1 (RTCP is muxed)";
    else if (!candidate->isIpLiteral())
        dropped = "not an IP address";
    else if (settings_.loopbackOnly && !candidate->isLoopback())
        dropped = "not loopback (loopback only)";
    if (dropped)
    {
        RTC_LOG_DEBUG << "ICE remote candidate dropped, " << dropped << ": " << printable(trimmed);
        return false;
    }

    if (!haveRemoteCredentials_)
    {
        // libnice needs the peer's credentials to check a pair, so setRemoteCredentials() passes
        // these on in the order they came.
        earlyCandidates_.push_back(*candidate);
        return true;
    }
    passCandidate(*candidate);
    return true;
}

// Expects the credentials to be set and the line to have passed the filters in
// addRemoteCandidate(), since it assumes UDP, component 1 and an IP literal.
void IceTransport::passCandidate(const CandidateLine& line)
{
    NiceCandidate* candidate = nice_candidate_new(niceType(line.type));
    candidate->transport = NICE_CANDIDATE_TRANSPORT_UDP;
    candidate->stream_id = stream_;
    candidate->component_id = kComponent;
    candidate->priority = line.priority;
    // Copies into a fixed array: g_strlcpy() cuts a foundation that is too long and still ends it
    // with a zero.
    g_strlcpy(candidate->foundation, line.foundation.c_str(), NICE_CANDIDATE_MAX_FOUNDATION);
    nice_address_set_from_string(&candidate->addr, line.address.c_str());
    nice_address_set_port(&candidate->addr, line.port);
    if (!line.relatedAddress.empty() && nice_address_set_from_string(&candidate->base_addr, line.relatedAddress.c_str()))
        nice_address_set_port(&candidate->base_addr, line.relatedPort);

    RTC_LOG_DEBUG << "ICE remote candidate " << line.address << ":" << line.port << " " << toString(line.type);
    GSList* list = g_slist_append(nullptr, candidate);
    // libnice copies what it needs, so the list cell and the candidate are both freed here. The
    // result is the number of candidates added, or negative on an error.
    const int added = nice_agent_set_remote_candidates(agent_, stream_, kComponent, list);
    g_slist_free(list);
    nice_candidate_free(candidate);
    if (added < 0)
    {
        RTC_LOG_WARN << "ICE remote candidate refused by libnice: " << line.address << ":" << line.port;
    }
}

// Takes effect once. Without credentials it only sets the flag, and setRemoteCredentials() tells
// libnice later.
void IceTransport::endRemoteCandidates()
{
    if (stopped_ || remoteGatheringDone_ || stream_ == 0)
        return;
    remoteGatheringDone_ = true;
    RTC_LOG_DEBUG << "ICE remote gathering done";
    if (haveRemoteCredentials_)
        nice_agent_peer_candidate_gathering_done(agent_, stream_);
}

// Called both when gathering is requested and when credentials arrive; the time runs from the
// later of the two. A timeout of zero or less switches the limit off, and a timer already running
// is not extended.
void IceTransport::armConnectTimer()
{
    if (connectTimer_ || !gatherRequested_ || !haveRemoteCredentials_ || settings_.connectTimeout.count() <= 0 ||
        state() == State::Connected || state() == State::Failed)
        return;
    const std::weak_ptr<int> alive = alive_;
    connectTimer_ = EventLoop::instance().schedule(settings_.connectTimeout, [this, alive] {
        if (alive.expired())
            return;
        // This timer has fired, so its id is cleared before fail(), which would otherwise cancel
        // an id that is no longer ours.
        connectTimer_ = 0;
        if (state() != State::Connected && state() != State::Failed)
            fail("nothing connected in time");
    });
}

void IceTransport::received(const byte* data, size_t size)
{
    // Noted before deliver(), whose handler may stop or destroy the transport. This and the moment
    // of connecting are what the consent timer measures from.
    lastHeard_ = std::chrono::steady_clock::now();
    deliver(data, size);
}

// A one-shot timer that arms itself again while the link is connected; a timeout of zero or less
// turns it off. Expiry shows at the next look: with 5 s, and the last datagram 0.4 s after a look,
// the fifth look sees 4.6 s of silence and passes, and the sixth sees 5.6 s and fails.
void IceTransport::armConsentTimer()
{
    if (consentTimer_ || settings_.consentTimeout.count() <= 0)
        return;
    const std::weak_ptr<int> alive = alive_;
    // Looks about once a second; the peer's silence is measured from its last datagram.
    constexpr std::chrono::milliseconds kLook{1000};
    consentTimer_ = EventLoop::instance().schedule(kLook, [this, alive] {
        if (alive.expired())
            return;
        // Cleared first, or armConsentTimer() below would take the old id for a running timer and
        // return.
        consentTimer_ = 0;
        // A link that has left Connected stops being watched; componentState() arms the timer
        // again when it reconnects.
        if (state() != State::Connected)
            return;
        if (std::chrono::steady_clock::now() - lastHeard_ >= settings_.consentTimeout)
        {
            fail("consent lost");
            return;
        }
        armConsentTimer();
    });
}

// Maps libnice's component states to ours. Failed is final here: a later success from libnice does
// not revive the link.
void IceTransport::componentState(unsigned niceState)
{
    if (stopped_ || state() == State::Failed)
        return;
    switch (niceState)
    {
    case NICE_COMPONENT_STATE_CONNECTING:
        changeState(State::Connecting);
        break;
    case NICE_COMPONENT_STATE_CONNECTED:
    case NICE_COMPONENT_STATE_READY:
        leaveChecking();
        // CONNECTED and READY usually follow each other, and the setup belongs to the first. The
        // queue is flushed before the state changes, so older datagrams leave ahead of anything
        // the state handler sends.
        if (state() != State::Connected)
        {
            if (connectTimer_)
                EventLoop::instance().cancel(std::exchange(connectTimer_, 0));
            // Silence counts from now; a stale time could end a fresh link at the first look.
            lastHeard_ = std::chrono::steady_clock::now();
            armConsentTimer();
            flushQueue();
        }
        changeState(State::Connected);
        break;
    case NICE_COMPONENT_STATE_FAILED:
        // Connected, this is one keepalive that went unanswered (or libnice's own limit): the
        // pair stays selected and in use, and only the peer's silence ends the link.
        if (state() == State::Connected)
        {
            RTC_LOG_DEBUG << "ICE keepalive unanswered; the pair stays in use";
            break;
        }
        fail("every candidate pair failed");
        break;
    default:
        break;
    }
}

void IceTransport::growReceiveBuffer()
{
    // A peer with a large congestion window sends bursts that the default socket buffer
    // (about 90 datagrams) overflows whenever this thread is busy for a moment; each drop costs
    // that peer half its window. The system's limit caps what we ask for.
    GSocket* socket = nice_agent_get_selected_socket(agent_, stream_, kComponent);
    if (!socket)
        return;  // a relayed pair: the socket is libnice's own
    const int fd = g_socket_get_fd(socket);
    const int wanted = kReceiveBuffer;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &wanted, sizeof wanted) != 0)
        RTC_LOG_DEBUG << "ICE socket receive buffer unchanged: " << std::strerror(errno);
    // The selected socket comes with a reference of its own, which is dropped here without closing
    // the agent's socket.
    g_object_unref(socket);
}

// The one way to Failed once a stream exists. Timers and queue are dealt with first and the state
// changes last, as its handler may destroy this object.
void IceTransport::fail(const char* why)
{
    RTC_LOG_INFO << "ICE failed: " << why;
    leaveChecking();
    if (connectTimer_)
        EventLoop::instance().cancel(std::exchange(connectTimer_, 0));
    if (consentTimer_)
        EventLoop::instance().cancel(std::exchange(consentTimer_, 0));
    queue_.clear();
    changeState(State::Failed);
}

// True means libnice took the datagram or it was queued, not that it arrived. Empty datagrams are
// refused.
bool IceTransport::send(const byte* data, size_t size)
{
    if (stopped_ || !agent_ || stream_ == 0 || size == 0 || state() == State::Failed)
        return false;
    if (state() == State::Connected)
    {
        const int sent = nice_agent_send(agent_, stream_, kComponent, static_cast<guint>(size),
                                         reinterpret_cast<const gchar*>(data));
        if (sent < 0)
        {
            RTC_LOG_VERBOSE << "ICE send of " << size << " bytes refused by libnice";
        }
        return sent >= 0;
    }
    // The limit counts datagrams, not bytes. When the queue is full the new one is dropped and the
    // older ones keep their place; a limit of 0 queues nothing.
    if (queue_.size() >= settings_.outboundQueueLimit)
    {
        RTC_LOG_DEBUG << "ICE not connected; datagram of " << size << " bytes dropped";
        return false;
    }
    queue_.emplace_back(data, data + size);
    return true;
}

void IceTransport::flushQueue()
{
    // The queue is emptied by the exchange, and a datagram that libnice refuses here is logged and
    // not tried again.
    for (const auto& datagram : std::exchange(queue_, {}))
    {
        if (nice_agent_send(agent_, stream_, kComponent, static_cast<guint>(datagram.size()),
                            reinterpret_cast<const gchar*>(datagram.data())) < 0)
        {
            RTC_LOG_DEBUG << "ICE queued datagram of " << datagram.size() << " bytes lost";
        }
    }
}

// Registers the secret with NiceLog and keeps a copy, so that each registration is matched by one
// removal when the agent has closed.
void IceTransport::addSecret(const std::string& secret)
{
    if (secret.empty())
        return;
    NiceLog::addSecret(secret);
    secrets_.push_back(secret);
}

// Final and safe to repeat. `stopped_` is set first so that calls made from callbacks during the
// teardown return early, and expiring `alive_` disarms timers and lookups that still hold `this`.
void IceTransport::stop()
{
    if (stopped_)
        return;
    stopped_ = true;
    leaveChecking();
    alive_.reset();
    if (connectTimer_)
        EventLoop::instance().cancel(std::exchange(connectTimer_, 0));
    if (consentTimer_)
        EventLoop::instance().cancel(std::exchange(consentTimer_, 0));
    if (cancellable_)
    {
        // Cancelled lookups still complete later on the loop; resolved() then frees its job and
        // finds `alive` expired.
        g_cancellable_cancel(cancellable_);
        g_object_unref(std::exchange(cancellable_, nullptr));
    }
    queue_.clear();
    earlyCandidates_.clear();
    localCandidate_ = nullptr;
    gatheringDone_ = nullptr;
    remoteCheck_ = nullptr;
    if (agent_)
    {
        // The signals and the receive callback are detached before the close begins, because
        // closing runs on after this method returns and `this` may be gone by then.
        g_signal_handlers_disconnect_by_data(agent_, this);
        if (stream_)
            nice_agent_attach_recv(agent_, stream_, kComponent, EventLoop::instance().context(), nullptr, nullptr);
        // The agent and the secrets move into a record that agentClosed() deletes, and `agent_`
        // becomes null.
        auto* closing = new Closing{std::exchange(agent_, nullptr), std::exchange(secrets_, {})};
        nice_agent_close_async(closing->agent, agentClosed, closing);
    }
    else
    {
        // With no agent there is no close to wait for, so the secrets are withdrawn right away.
        for (const auto& secret : std::exchange(secrets_, {}))
            NiceLog::removeSecret(secret);
    }
    // Reported last, when the members are already cleared, so a handler that calls back in finds a
    // finished teardown.
    changeState(State::Closed);
}

}  // namespace rtc::impl
