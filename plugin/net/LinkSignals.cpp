/*
 * Routes signalling messages to a peer connection, sends local candidates out, and puts a
 * connection's state and failure into words. Nothing is kept between calls: each function works on
 * what the caller passes in. applyLinkSignal does not check who sent a message, so linkMatches has
 * to be asked first. From there an answer or a candidate goes to its own apply function, and an
 * exception from either ends as a warning in the log. shutDownLink is the last step of a link's
 * life.
 */
#include "net/LinkSignals.h"

#include <stdexcept>

#include "net/JsonRead.h"
#include "net/Log.h"
#include "net/SignalingClient.h"
#include "net/SignalingPayloads.h"

namespace lumbrane {

bool linkMatches(const nlohmann::json& message, const std::string& connectionId, const std::string& peerId)
{
    const nlohmann::json* payload = readPayload(message);
    if (!payload)
        return false;
    const auto id = readString(*payload, "connectionId");
    // An empty peerId matches nothing, even when the message's source is empty as well, so a link
    // that has no peer yet takes no signals.
    return id && *id == connectionId && readSource(message) == peerId && !peerId.empty();
}

std::string signalType(const nlohmann::json& message) { return readStringOr(message, "type", ""); }

void applyRemoteCandidate(rtc::PeerConnection& pc, const nlohmann::json& payload, const std::string& logPrefix)
{
    if (!readObject(payload, "candidate"))
        throw std::invalid_argument("missing candidate");
    const std::string line = readCandidateLine(payload).value_or("");
    Log::debug(logPrefix + "remote candidate " + line);
    pc.addRemoteCandidate(rtc::Candidate(line, readCandidateMid(payload)));
}

void applyRemoteAnswer(rtc::PeerConnection& pc, const nlohmann::json& payload)
{
    const auto sdp = readSdp(payload);
    if (!sdp)
        throw std::invalid_argument("missing sdp");
    pc.setRemoteDescription(rtc::Description(*sdp, "answer"));
}

void sendLocalCandidate(SignalingClient* signaling, const std::string& peerId, const std::string& connectionId,
                        const std::string& linkType, const rtc::Candidate& candidate, const std::string& logPrefix)
{
    const std::string line = candidate.candidate();
    Log::debug(logPrefix + "local candidate " + line);
    // The debug line above is written even without a client, so the log also shows candidates that
    // were not sent.
    if (!signaling)
        return;
    const std::string mid = candidate.mid().empty() ? "0" : candidate.mid();
    signaling->send("CANDIDATE", peerId, candidatePayload(connectionId, linkType, line, mid));
}

void applyLinkSignal(rtc::PeerConnection& pc, const nlohmann::json& message, const std::string& logPrefix,
                     bool takesAnswer)
{
    const std::string type = signalType(message);
    // With takesAnswer false an ANSWER is dropped here like an unknown type. Past this line the
    // type is one of two, so the else branch below can only mean CANDIDATE.
    if (type != "CANDIDATE" && (type != "ANSWER" || !takesAnswer))
        return;
    const nlohmann::json* found = readPayload(message);
    // An absent payload becomes an empty object, which sends it down the same error path as a
    // malformed one.
    const nlohmann::json payload = found ? *found : nlohmann::json::object();
    try
    {
        if (type == "ANSWER")
        {
            Log::info(logPrefix + "got ANSWER");
            applyRemoteAnswer(pc, payload);
        }
        else
        {
            applyRemoteCandidate(pc, payload, logPrefix);
        }
    }
    catch (const std::exception& e)
    {
        // A bad signal must not unwind into the caller. An answer without SDP, for example, ends
        // as "bad ANSWER signal: missing sdp" behind the prefix.
        Log::warn(logPrefix + "bad " + type + " signal: " + e.what());
    }
}

const char* peerStateName(rtc::PeerConnection::State state)
{
    switch (state)
    {
        case rtc::PeerConnection::State::New: return "new";
        case rtc::PeerConnection::State::Connecting: return "connecting";
        case rtc::PeerConnection::State::Connected: return "connected";
        case rtc::PeerConnection::State::Disconnected: return "disconnected";
        case rtc::PeerConnection::State::Failed: return "failed";
        case rtc::PeerConnection::State::Closed: return "closed";
    }
    return "?";
}

std::string peerStateNumber(rtc::PeerConnection::State state)
{
    return std::to_string(static_cast<int>(state));
}

bool peerStateEndsLink(rtc::PeerConnection::State state)
{
    // Disconnected is left out because ICE can recover from it and return to Connected.
    return state == rtc::PeerConnection::State::Failed || state == rtc::PeerConnection::State::Closed;
}

std::string connectionFailureCause(const rtc::PeerConnection& pc)
{
    using Failure = rtc::PeerConnection::Failure;
    switch (pc.failure())
    {
        // None leaves the switch, and the state decides below: Failed gives "connection failed",
        // anything else an empty text.
        case Failure::None: break;
        case Failure::Ice: return "no network path";
        case Failure::DtlsHandshake: return "secure handshake failed";
        case Failure::Dtls: return "secure connection broke";
        case Failure::Srtp: return "audio encryption could not start";
        case Failure::Sctp: return "data channel association failed";
        case Failure::DataChannel: return "data channel failed to open";
    }
    return pc.state() == rtc::PeerConnection::State::Failed ? "connection failed" : "";
}

void shutDownLink(std::shared_ptr<rtc::PeerConnection>& pc, const std::shared_ptr<rtc::Channel>& channel)
{
    // Callbacks go first, since closing would otherwise report back to an owner that may be in its
    // destructor, as with MediaLink.
    if (pc)
        pc->resetCallbacks();
    if (channel)
    {
        channel->resetCallbacks();
        // Each close has its own try, so a channel that throws does not keep the connection from
        // being closed and released.
        try
        {
            channel->close();
        }
        catch (...)
        {
        }
    }
    if (pc)
    {
        try
        {
            pc->close();
        }
        catch (...)
        {
        }
        // This empties the caller's own pointer. The channel comes in as const, so its holder must
        // drop it, as MediaLink::close does.
        pc.reset();
    }
}

}  // namespace lumbrane
