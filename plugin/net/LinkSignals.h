#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>
#include <rtc/peerconnection.hpp>

namespace lumbrane {

class SignalingClient;

// What the three kinds of link share in routing and applying signalling messages.

// True when the message is an object whose payload's "connectionId" is `connectionId` and
// whose "src" is the link's peer: nobody else may steer the link.
bool linkMatches(const nlohmann::json& message, const std::string& connectionId, const std::string& peerId);

// The text of a signal's "type"; empty when missing or not a text.
std::string signalType(const nlohmann::json& message);

// Adds the CANDIDATE payload's candidate to the connection; throws on a missing or refused
// candidate. `logPrefix` ("data[...]: ") heads the debug line.
void applyRemoteCandidate(rtc::PeerConnection& pc, const nlohmann::json& payload, const std::string& logPrefix);

// Applies the ANSWER payload's SDP as the remote answer; throws when it is missing or refused.
void applyRemoteAnswer(rtc::PeerConnection& pc, const nlohmann::json& payload);

// Sends one local candidate as a CANDIDATE of the given link type ("data" or "media").
void sendLocalCandidate(SignalingClient* signaling, const std::string& peerId, const std::string& connectionId,
                        const std::string& linkType, const rtc::Candidate& candidate, const std::string& logPrefix);

// Applies a routed ANSWER (when `takesAnswer`) or CANDIDATE to the connection; other types
// are ignored. A signal that fails is logged as "bad <type> signal: <error>" and changes nothing.
void applyLinkSignal(rtc::PeerConnection& pc, const nlohmann::json& message, const std::string& logPrefix,
                     bool takesAnswer);

// "new", "connecting", "connected", "disconnected", "failed", "closed"; "?" otherwise.
const char* peerStateName(rtc::PeerConnection::State state);

// The state's number as the media links log it: "0" new ... "5" closed.
std::string peerStateNumber(rtc::PeerConnection::State state);

// True for the states that end a link: failed and closed.
bool peerStateEndsLink(rtc::PeerConnection::State state);

// Why the connection failed, in a few words for a person: the layer that failed ("no network
// path", "secure handshake failed", ...), or "connection failed" when that is not known. Empty
// while nothing has failed.
std::string connectionFailureCause(const rtc::PeerConnection& pc);

// Tears a link's connection down without a report: replaces the connection's and the
// channel's callbacks (waiting for runs in progress), closes the channel, then the
// connection, ignoring their errors, and releases the connection.
void shutDownLink(std::shared_ptr<rtc::PeerConnection>& pc, const std::shared_ptr<rtc::Channel>& channel);

}  // namespace lumbrane
