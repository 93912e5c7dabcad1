#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace lumbrane {

// What this program calls itself in the "browser" field of its offers and answers.
inline constexpr const char* browserName = "lumbrane-veltor";

// Bodies of the "OFFER", "ANSWER" and "CANDIDATE" signalling messages, in the shape PeerJS
// peers expect. An empty media id is sent as "0".
nlohmann::json candidatePayload(const std::string& connectionId, const std::string& linkType,
                                const std::string& candidate, const std::string& mid);
nlohmann::json dataOfferPayload(const std::string& connectionId, const std::string& sdp,
                                const std::string& serialization);
nlohmann::json dataAnswerPayload(const std::string& connectionId, const std::string& sdp);
nlohmann::json mediaOfferPayload(const std::string& connectionId, const std::string& sdp,
                                 const nlohmann::json& streamInfo);
nlohmann::json mediaAnswerPayload(const std::string& connectionId, const std::string& sdp);

// Reading a received message or its payload. Each reads one key by name; a missing key,
// a value of another type or a payload that is not an object gives the default.

// The message's "payload" object, or null.
const nlohmann::json* readPayload(const nlohmann::json& message);
// The message's "src"; empty by default.
std::string readSource(const nlohmann::json& message);
// The payload's "type" ("data" or "media" for an offer); empty by default.
std::string readOfferKind(const nlohmann::json& payload);
// The payload's "connectionId"; empty by default.
std::string readConnectionId(const nlohmann::json& payload);
// The text under "sdp" in the payload's "sdp" object; none without it.
std::optional<std::string> readSdp(const nlohmann::json& payload);
// The payload's "serialization"; "binary" by default.
std::string readSerialization(const nlohmann::json& payload);
// The payload's "metadata" object; an empty object by default.
nlohmann::json readMetadata(const nlohmann::json& payload);
// The text under "candidate" in the payload's "candidate" object; none without it.
std::optional<std::string> readCandidateLine(const nlohmann::json& payload);
// The text under "sdpMid" in the payload's "candidate" object; "0" by default.
std::string readCandidateMid(const nlohmann::json& payload);

}  // namespace lumbrane
