/*
 * Turns offers, answers and candidates into JSON payload bodies and reads the same fields back out
 * of received messages. The functions keep no state. The builders put each session description and
 * each candidate into an object of its own, and the readers undo this by fetching the inner object
 * first and then the text in it.
 */
#include "net/SignalingPayloads.h"

#include "net/JsonRead.h"

namespace lumbrane {

namespace {

nlohmann::json description(const char* type, const std::string& sdp)
{
    // Pairs that each start with a string make nlohmann::json build an object here, not an array:
    // "offer" and "v=0" give {"type":"offer","sdp":"v=0"}.
    return {{"type", type}, {"sdp", sdp}};
}

nlohmann::json answerPayload(const char* linkType, const std::string& connectionId, const std::string& sdp)
{
    return {{"sdp", description("answer", sdp)},
            {"type", linkType},
            {"connectionId", connectionId},
            {"browser", browserName}};
}

}  // namespace

nlohmann::json candidatePayload(const std::string& connectionId, const std::string& linkType,
                                const std::string& candidate, const std::string& mid)
{
    // The candidate text sits one level down, under "candidate" inside "candidate". An empty mid
    // becomes "0" while "audio" stays "audio"; the line index is 0 whatever the mid says.
    return {{"candidate",
             {{"candidate", candidate}, {"sdpMid", mid.empty() ? std::string("0") : mid}, {"sdpMLineIndex", 0}}},
            {"type", linkType},
            {"connectionId", connectionId}};
}

nlohmann::json dataOfferPayload(const std::string& connectionId, const std::string& sdp,
                                const std::string& serialization)
{
    // The connection id serves as the label too. The null metadata is not an object, so
    // readMetadata gives {} for it on the other side.
    return {{"sdp", description("offer", sdp)},
            {"type", "data"},
            {"connectionId", connectionId},
            {"label", connectionId},
            {"reliable", true},
            {"serialization", serialization},
            {"metadata", nullptr},
            {"browser", browserName}};
}

nlohmann::json dataAnswerPayload(const std::string& connectionId, const std::string& sdp)
{
    return answerPayload("data", connectionId, sdp);
}

nlohmann::json mediaOfferPayload(const std::string& connectionId, const std::string& sdp,
                                 const nlohmann::json& streamInfo)
{
    // streamInfo should be a JSON object, because readMetadata replaces anything else with {}.
    return {{"sdp", description("offer", sdp)},
            {"type", "media"},
            {"connectionId", connectionId},
            {"label", connectionId},
            {"metadata", streamInfo},
            {"browser", browserName}};
}

nlohmann::json mediaAnswerPayload(const std::string& connectionId, const std::string& sdp)
{
    return answerPayload("media", connectionId, sdp);
}

const nlohmann::json* readPayload(const nlohmann::json& message)
{
    return readObject(message, "payload");
}

std::string readSource(const nlohmann::json& message)
{
    return readStringOr(message, "src", "");
}

std::string readOfferKind(const nlohmann::json& payload)
{
    return readStringOr(payload, "type", "");
}

std::string readConnectionId(const nlohmann::json& payload)
{
    return readStringOr(payload, "connectionId", "");
}

std::optional<std::string> readSdp(const nlohmann::json& payload)
{
    const auto* sdp = readObject(payload, "sdp");
    // The outer object may be missing, so the pointer is tested before the inner text is read.
    return sdp ? readString(*sdp, "sdp") : std::nullopt;
}

std::string readSerialization(const nlohmann::json& payload)
{
    return readStringOr(payload, "serialization", "binary");
}

nlohmann::json readMetadata(const nlohmann::json& payload)
{
    const auto* metadata = readObject(payload, "metadata");
    // Returns a copy, so the result stays valid after the payload is gone.
    return metadata ? *metadata : nlohmann::json::object();
}

std::optional<std::string> readCandidateLine(const nlohmann::json& payload)
{
    const auto* candidate = readObject(payload, "candidate");
    return candidate ? readString(*candidate, "candidate") : std::nullopt;
}

std::string readCandidateMid(const nlohmann::json& payload)
{
    const auto* candidate = readObject(payload, "candidate");
    return candidate ? readStringOr(*candidate, "sdpMid", "0") : std::string("0");
}

}  // namespace lumbrane
