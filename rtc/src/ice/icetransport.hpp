#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/eventloop.hpp"
#include "common/transport.hpp"
#include "ice/candidateline.hpp"

typedef struct _NiceAgent NiceAgent;
typedef struct _GCancellable GCancellable;

namespace rtc::impl {

struct IceSettings
{
    struct StunServer
    {
        std::string host;  // IP literal or name (resolved before gathering)
        std::uint16_t port = 3478;
    };

    enum class RelayType
    {
        Udp,
        Tcp,
        Tls
    };

    struct TurnServer
    {
        std::string host;
        std::uint16_t port = 3478;
        std::string username;
        std::string password;
        RelayType relayType = RelayType::Udp;
    };

    // libnice queries one STUN server: the first one that resolves.
    std::vector<StunServer> stunServers;
    std::vector<TurnServer> turnServers;

    // Tests: local candidates only on 127.0.0.1 and ::1, no STUN or TURN traffic, remote
    // candidates that are not loopback dropped, so no check ever leaves the machine.
    bool loopbackOnly = false;

    // Local host candidate ports; 0 and 0 lets the system choose.
    std::uint16_t portRangeBegin = 0;
    std::uint16_t portRangeEnd = 0;

    // libnice alone never fails a check list that has no pairs (a peer that sends neither
    // candidates nor checks): Failed is reported when nothing connects within this time
    // after gathering and the remote credentials have both begun.
    std::chrono::milliseconds connectTimeout{30000};

    // Once connected, the link counts as lost only when nothing at all has come from the peer
    // for this long (RFC 7675 lets consent run 30 s past the last answer); losing single
    // checks, or every check for a while, ends nothing.
    std::chrono::milliseconds consentTimeout{30000};

    // Datagrams that send() keeps until a pair is selected and then sends in order (a DTLS
    // flight may be written before ICE connects); 0 makes send() refuse them instead.
    size_t outboundQueueLimit = 16;
};

// The ICE layer on libnice: one stream with one component (bundled, RTCP muxed), trickle
// ICE both ways, consent as RFC 7675 bounds it (see IceSettings::consentTimeout). Lives on the EventLoop thread: construct and
// destroy it anywhere, call everything else on that thread.
class IceTransport final : public Transport
{
public:
    enum class Role
    {
        Controlling,  // we made the offer
        Controlled    // we answered
    };

    using CandidateCallback = std::function<void(const std::string& candidate)>;
    using GatheringDoneCallback = std::function<void()>;
    using RemoteCheckCallback = std::function<void()>;

    IceTransport(IceSettings settings, Role role);
    ~IceTransport() override;

    IceTransport(const IceTransport&) = delete;
    IceTransport& operator=(const IceTransport&) = delete;

    Role role() const { return role_; }
    const std::string& localUfrag() const { return localUfrag_; }
    const std::string& localPwd() const { return localPwd_; }

    // Each local candidate as "candidate:... typ host ..." (no "a="), then gathering done.
    void onLocalCandidate(CandidateCallback callback) { localCandidate_ = std::move(callback); }
    void onGatheringDone(GatheringDoneCallback callback) { gatheringDone_ = std::move(callback); }
    // Once: the first connectivity check from the peer that carried our ufrag and passed the
    // integrity check with our password, so the peer read our description and reaches us.
    void onRemoteCheck(RemoteCheckCallback callback) { remoteCheck_ = std::move(callback); }

    // Same as start().
    void gatherLocalCandidates();

    // The first call counts; repeating the same values is harmless, other values (an ICE
    // restart) are refused. False when refused or unusable.
    bool setRemoteCredentials(const std::string& ufrag, const std::string& pwd);

    // A trickled "candidate:..." line; kept until the remote credentials arrive. An empty
    // line means the peer finished gathering, as a browser's last candidate event does.
    // False (with a log line) when the candidate is malformed or deliberately dropped.
    bool addRemoteCandidate(std::string_view line);
    void endRemoteCandidates();

    void start() override;
    // Reports Closed and then nothing more; the agent closes in the background.
    void stop() override;
    // False when stopped or failed, or when no pair is selected and the queue is off or full.
    bool send(const byte* data, size_t size) override;

private:
    struct Signals;

    struct ServerSlot
    {
        bool turn = false;
        size_t index = 0;  // into settings_.stunServers or settings_.turnServers
        std::string ip;    // empty until resolved, or when it did not resolve
        bool done = false;
    };

    void createAgent();
    void useLoopbackAddresses(const char* why);
    void resolveServers();
    void serverResolved(size_t slot, std::string ip);
    bool serversPending() const;
    void leaveChecking();
    void applyServers();
    void startGathering();
    void passCandidate(const CandidateLine& candidate);
    void armConnectTimer();
    void armConsentTimer();
    void received(const byte* data, size_t size);
    void componentState(unsigned niceState);
    void fail(const char* why);
    void flushQueue();
    void growReceiveBuffer();
    void addSecret(const std::string& secret);

    IceSettings settings_;
    const Role role_;
    NiceAgent* agent_ = nullptr;
    unsigned stream_ = 0;
    std::string localUfrag_;
    std::string localPwd_;
    std::vector<std::string> secrets_;

    bool haveRemoteCredentials_ = false;
    std::string remoteUfrag_;
    std::string remotePwd_;
    bool remoteGatheringDone_ = false;
    std::vector<CandidateLine> earlyCandidates_;

    std::vector<ServerSlot> servers_;
    GCancellable* cancellable_ = nullptr;
    bool gatherRequested_ = false;
    bool gatherStarted_ = false;

    EventLoop::TimerId connectTimer_ = 0;
    EventLoop::TimerId consentTimer_ = 0;
    // When the last datagram from the peer came in (STUN stays inside libnice); network thread.
    std::chrono::steady_clock::time_point lastHeard_{};
    std::deque<binary> queue_;
    bool stopped_ = false;
    bool checking_ = false;
    // The machine had no address but loopback when the agent was made: gathering is on it.
    bool onLoopback_ = false;
    // Timers and resolver callbacks hold a weak copy: gone means this transport stopped.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);

    CandidateCallback localCandidate_;
    GatheringDoneCallback gatheringDone_;
    RemoteCheckCallback remoteCheck_;
};

}  // namespace rtc::impl
