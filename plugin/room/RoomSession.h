#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/SignalingClient.h"
#include "room/RoomOptions.h"

namespace lumbrane {

class DataLink;

// What both rooms do to start a connection and to end one.
//
// A room numbers its connections. Every handler it installs carries the number of the
// connection it was installed for and does nothing once the room has moved on (left, or
// created or joined anew); a link's handlers also check that their link is still the one the
// room holds.
using RoomSession = std::uint64_t;

// "as_" and 8 random characters, new for every connection.
std::string newStreamId();

// The room's new signalling client for connection `mine`; its handlers go to the room's
// onSignalingOpen, onSignalingMessage, onSignalingError, onSignalingClosed and
// onSignalingAway.
template <typename Room>
std::unique_ptr<SignalingClient> makeRoomSignaling(Room& room, RoomSession mine)
{
    auto client = std::make_unique<SignalingClient>();
    client->onOpen = [&room, mine] { room.onSignalingOpen(mine); };
    client->onMessage = [&room, mine](const nlohmann::json& message) { room.onSignalingMessage(mine, message); };
    client->onError = [&room, mine](const std::string& text) { room.onSignalingError(mine, text); };
    client->onClosed = [&room, mine] { room.onSignalingClosed(mine); };
    client->onAway = [&room, mine] { room.onSignalingAway(mine); };
    return client;
}

// How long a room whose signalling socket was lost tries to register again before it
// reports the loss: long enough for a server restart or a network blip.
constexpr std::chrono::milliseconds signalingRejoinTime{60000};

SignalingClient::Options roomSignalingOptions(const RoomOptions& options, const std::string& peerId,
                                              std::chrono::milliseconds rejoinFor);

// Leave queued a last message on each of these links: waits, at most `bound`, until each has
// handed what it queued to its connection, which then sends it before the link's close.
void awaitQueuedSends(const std::vector<const DataLink*>& links, std::chrono::milliseconds bound);

// How long leave waits for its "audio-stream-stop" to go out; only a channel that cannot
// send (a peer that went) takes that long.
constexpr std::chrono::milliseconds leaveSendBound{500};

}  // namespace lumbrane
