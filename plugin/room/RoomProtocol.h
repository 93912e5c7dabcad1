#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "room/PresenceEntry.h"
#include "room/RoomOptions.h"

namespace lumbrane {

// Nicknames come from other members; anything this program stores, relays or shows is cut
// to this many UTF-8 bytes so a peer cannot bloat every member list or the presence panel.
inline constexpr size_t maxNicknameBytes = 64;

// The text cut to at most maxNicknameBytes bytes, never inside a UTF-8 sequence.
std::string boundNickname(std::string_view name);

// True for "heartbeat-ack", "sync-heartbeat" and "peer-list", which the host never relays.
bool isControlMessageType(const std::string& type);

// A copy of the message whose "from" is the sender's peer id, replacing any "from" it had.
nlohmann::json withSender(const nlohmann::json& message, const std::string& senderId);

// Messages this program sends.
nlohmann::json nicknameMessage(const std::string& nickname);
nlohmann::json peerInfoMessage(const RoomOptions& options);
nlohmann::json streamStartMessage(const RoomOptions& options, const std::string& streamId);
nlohmann::json streamStopMessage(const std::string& streamId);
nlohmann::json heartbeatAckMessage(const nlohmann::json& sentAt);

// The metadata of every outgoing audio call: "audio-stream-start" without "bitrate",
// "codec" and "type".
nlohmann::json streamInfo(const RoomOptions& options, const std::string& streamId);

// A peer meta entry {"binary", "listen", "type"}.
nlohmann::json peerMetaEntry(const std::string& type, bool listen, bool binary);
// The entry the host keeps for a peer's "peer-info": "peerType" (default "browser"),
// "listen" and "binary" (default false).
nlohmann::json peerMetaFromPeerInfo(const nlohmann::json& peerInfo);
// The host's own entry: a binary-capable plug-in with the host's listen flag.
nlohmann::json pluginPeerMeta(bool listen);

// Only a plug-in that says it does not listen is not called; without an entry (or with one
// that is not an object) a member counts as listening.
bool countsAsListening(const nlohmann::json& entry);
// A plug-in whose entry does not say "binary" true gets no binary values.
bool refusesBinary(const nlohmann::json& entry);

// The "name" of a received "nickname", bounded; empty by default.
std::string readNickname(const nlohmann::json& message);

// The answer to a "sync-heartbeat": "sentAt" echoed whatever its type. None when the
// message is not an object or has no "sentAt".
std::optional<nlohmann::json> heartbeatAnswer(const nlohmann::json& message);

// The host's "peer-list": every held nickname under "peers", every object entry under
// "peerMeta" (normalised), and the host's own entry under its own id.
nlohmann::json peerListMessage(const std::map<std::string, std::string>& nicknames,
                               const std::map<std::string, nlohmann::json>& peerMeta,
                               const std::string& hostNickname, const std::string& hostPeerId,
                               const nlohmann::json& hostEntry);

// The members a receiver of a "peer-list" calls: the host and every key of "peers", less
// the receiver itself and the plug-ins in "peerMeta" that do not listen.
std::set<std::string> parsePeerList(const nlohmann::json& peerList, const std::string& ownId,
                                    const std::string& hostPeerId);

// A member other than the local user: its nickname when not empty (bounded), else "Peer";
// role and listen flag from its peer meta entry, a non-listening browser peer without one.
PresenceEntry memberPresence(std::string_view nickname, const nlohmann::json* entry);

// The members a client shows from the host's last "peer-list" (null before the first):
// the host ("hostNickname", else "Host"), then every key of "peers" except ownId.
std::vector<PresenceEntry> peerListPresence(const nlohmann::json& peerList, const std::string& ownId);

}  // namespace lumbrane
