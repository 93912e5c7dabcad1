#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "net/MediaLink.h"
#include "net/ReceiveLink.h"
#include "room/RoomOptions.h"

namespace lumbrane {

// How every room places its audio call to a listener: a fresh configuration, the stream
// information as metadata, Opus on payload type 111 with a random SSRC.
MediaLink::Config outgoingCallConfig(const RoomOptions& options, const std::string& streamId,
                                     const std::string& peerId);

// How a room answers a media "OFFER": the caller's "src", the payload's "connectionId", SDP
// text and "metadata" (an empty object when it is missing). None when "src", the connection
// id or the SDP text is missing.
std::optional<ReceiveLink::Config> incomingCallConfig(const RoomOptions& options, const nlohmann::json& offer);

}  // namespace lumbrane
