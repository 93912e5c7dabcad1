/*
 * Builds the JSON messages of a room and reads them back, holding no state between calls. A
 * peer-info message becomes a small meta entry (type, listen, binary); the entries and nicknames
 * of the members go into one peer-list message; from that list a receiver derives both whom to
 * count as listeners and the presence rows to show. Incoming fields are read with fallbacks, so a
 * missing one yields a default, and names are cut to a byte limit on the way out as well as on the
 * way in.
 */
#include "room/RoomProtocol.h"

#include "net/JsonRead.h"

namespace lumbrane {

namespace {

bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// A plug-in entry without a usable flag counts as saying false, so {"type":"plugin"} matches value
// false. Entries of another type, or that are not objects, never match, whatever flags they hold.
bool isPluginThatSays(const nlohmann::json& entry, std::string_view flag, bool value)
{
    return entry.is_object() && readStringOr(entry, "type", "") == "plugin" && readBool(entry, flag).value_or(false) == value;
}

std::string nameOr(std::string_view name, const char* fallback)
{
    auto bounded = boundNickname(name);
    return bounded.empty() ? std::string(fallback) : bounded;
}

}  // namespace

std::string boundNickname(std::string_view name)
{
    if (name.size() <= maxNicknameBytes)
        return std::string(name);
    // name[cut] is the first byte to be dropped. If it is the third byte of a three-byte
    // character, two steps back reach the lead byte and the whole character goes, not half of it.
    // The step limit keeps a malformed run of continuation bytes from eating the name.
    size_t cut = maxNicknameBytes;
    // A UTF-8 sequence is at most four bytes, so its lead byte is at most three back.
    for (int step = 0; step < 3 && cut > 0 && isContinuationByte(name[cut]); ++step)
        --cut;
    return std::string(name.substr(0, cut));
}

bool isControlMessageType(const std::string& type)
{
    return type == "heartbeat-ack" || type == "sync-heartbeat" || type == "peer-list";
}

// Overwrites any "from" the sender wrote, so receivers see the id passed in here. The message must
// be an object or null: setting a key on another JSON type throws.
nlohmann::json withSender(const nlohmann::json& message, const std::string& senderId)
{
    auto relayed = message;
    relayed["from"] = senderId;
    return relayed;
}

nlohmann::json nicknameMessage(const std::string& nickname)
{
    return {{"name", nickname}, {"type", "nickname"}};
}

// The kind of peer travels as "peerType" because "type" already names the message;
// peerMetaFromPeerInfo maps it back to "type".
nlohmann::json peerInfoMessage(const RoomOptions& options)
{
    return {{"binary", true},
            {"client", options.clientName},
            {"host", options.hostName},
            {"listen", options.listen},
            {"peerType", "plugin"},
            {"type", "peer-info"}};
}

nlohmann::json streamInfo(const RoomOptions& options, const std::string& streamId)
{
    return {{"channels", options.channels}, {"frameMs", options.frameMs},       {"mode", options.mode},
            {"name", options.streamName},   {"sampleRate", options.sampleRate}, {"streamId", streamId}};
}

nlohmann::json streamStartMessage(const RoomOptions& options, const std::string& streamId)
{
    auto message = streamInfo(options, streamId);
    message["bitrate"] = options.bitrate;
    message["codec"] = "opus";
    message["type"] = "audio-stream-start";
    return message;
}

nlohmann::json streamStopMessage(const std::string& streamId)
{
    return {{"streamId", streamId}, {"type", "audio-stream-stop"}};
}

nlohmann::json heartbeatAckMessage(const nlohmann::json& sentAt)
{
    return {{"sentAt", sentAt}, {"type", "heartbeat-ack"}};
}

nlohmann::json peerMetaEntry(const std::string& type, bool listen, bool binary)
{
    return {{"binary", binary}, {"listen", listen}, {"type", type}};
}

nlohmann::json peerMetaFromPeerInfo(const nlohmann::json& peerInfo)
{
    return peerMetaEntry(readStringOr(peerInfo, "peerType", "browser"), readBool(peerInfo, "listen").value_or(false),
                         readBool(peerInfo, "binary").value_or(false));
}

nlohmann::json pluginPeerMeta(bool listen) { return peerMetaEntry("plugin", listen, true); }

// Silence means different things by type: a browser entry counts as listening even with "listen"
// false, a plug-in only when it says true.
bool countsAsListening(const nlohmann::json& entry) { return !isPluginThatSays(entry, "listen", false); }

bool refusesBinary(const nlohmann::json& entry) { return isPluginThatSays(entry, "binary", false); }

std::string readNickname(const nlohmann::json& message)
{
    const auto name = readString(message, "name");
    return name ? boundNickname(*name) : std::string();
}

std::optional<nlohmann::json> heartbeatAnswer(const nlohmann::json& message)
{
    const auto* sentAt = readField(message, "sentAt");
    if (!sentAt)
        return std::nullopt;
    return heartbeatAckMessage(*sentAt);
}

nlohmann::json peerListMessage(const std::map<std::string, std::string>& nicknames,
                               const std::map<std::string, nlohmann::json>& peerMeta,
                               const std::string& hostNickname, const std::string& hostPeerId,
                               const nlohmann::json& hostEntry)
{
    auto peers = nlohmann::json::object();
    for (const auto& [id, nickname] : nicknames)
        peers[id] = boundNickname(nickname);

    auto meta = nlohmann::json::object();
    for (const auto& [id, entry] : peerMeta)
    {
        if (!entry.is_object())
            continue;
        // Rebuilt from three fields, so anything else in a stored entry stays out of the
        // broadcast.
        meta[id] = peerMetaEntry(readStringOr(entry, "type", "browser"), readBool(entry, "listen").value_or(false),
                                 readBool(entry, "binary").value_or(false));
    }
    // Written last, so it replaces a member entry stored under the host's id.
    meta[hostPeerId] = hostEntry;

    return {{"hostNickname", hostNickname}, {"peerMeta", meta}, {"peers", peers}, {"type", "peer-list"}};
}

// The host is a candidate even when "peers" omits it, and its own meta entry can still remove it.
// With host h, peers a and b, own id a, and h a plug-in with "listen" false, the result is {b}. A
// peer without a meta entry stays in.
std::set<std::string> parsePeerList(const nlohmann::json& peerList, const std::string& ownId,
                                    const std::string& hostPeerId)
{
    std::set<std::string> listeners{hostPeerId};
    if (const auto* peers = readObject(peerList, "peers"))
        for (const auto& item : peers->items())
            listeners.insert(item.key());
    listeners.erase(ownId);
    if (const auto* meta = readObject(peerList, "peerMeta"))
        for (const auto& item : meta->items())
            if (!countsAsListening(item.value()))
                listeners.erase(item.key());
    return listeners;
}

// Unlike countsAsListening, this shows the flag as sent: a browser that says nothing appears as
// not listening.
PresenceEntry memberPresence(std::string_view nickname, const nlohmann::json* entry)
{
    PresenceEntry member{nameOr(nickname, "Peer"), PresenceRole::browser, false, false};
    if (entry && entry->is_object())
    {
        member.role = readStringOr(*entry, "type", "") == "plugin" ? PresenceRole::plugin : PresenceRole::browser;
        member.listen = readBool(*entry, "listen").value_or(false);
    }
    return member;
}

// The host's row comes first and is present even when "peers" is missing. A member whose name is
// not a string is still listed, as "Peer".
std::vector<PresenceEntry> peerListPresence(const nlohmann::json& peerList, const std::string& ownId)
{
    std::vector<PresenceEntry> members;
    members.push_back({nameOr(readStringOr(peerList, "hostNickname", ""), "Host"), PresenceRole::host, false, false});

    const auto* peers = readObject(peerList, "peers");
    if (!peers)
        return members;
    const auto* meta = readObject(peerList, "peerMeta");
    for (const auto& item : peers->items())
    {
        if (item.key() == ownId)
            continue;
        const auto* entry = meta ? readField(*meta, item.key()) : nullptr;
        const auto* name = item.value().is_string() ? &item.value().get_ref<const std::string&>() : nullptr;
        members.push_back(memberPresence(name ? std::string_view(*name) : std::string_view(), entry));
    }
    return members;
}

}  // namespace lumbrane
