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
    if (!signaling)
        return;
    const std::string mid = candidate.mid().empty() ? "0" : candidate.mid();
    signaling->send("CANDIDATE", peerId, candidatePayload(connectionId, linkType, line, mid));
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

}  // namespace lumbrane
