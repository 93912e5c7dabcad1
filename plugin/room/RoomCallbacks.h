#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace lumbrane {

// What a room reports of its audio calls.
struct CallReports
{
    std::function<void(int)> onListenerCount;
    std::function<void(const std::string&, const nlohmann::json&)> onRemoteStreamStarted;
    std::function<void(const std::string&, const float*, int)> onRemoteAudio;
    std::function<void(const std::string&)> onRemoteStreamEnded;
};

// The callbacks both rooms offer their owner, who sets them before create or join and leaves
// them alone while a room runs; an empty one is skipped. None may call back into the room.
// Made under the room's mutex: onStatus (except from the signalling error and socket-closed
// handlers, and the client's host-link-closed handler), onListenerCount and
// onRemoteStreamEnded. Without it: onRemoteStreamStarted, onRemoteAudio, onFileChunk and
// onMemberLeft.
// The host makes onFileMessage under its mutex, the client without it.
template <typename Status>
struct RoomCallbacks : CallReports
{
    std::function<void(Status, const std::string&)> onStatus;
    // File messages and chunks come with the peer id of the member that sent them (for the
    // client, always the host), so a transfer can be bound to the member that announced it.
    std::function<void(const std::string&, const nlohmann::json&)> onFileMessage;
    std::function<void(const std::string&, const nlohmann::json::binary_t&)> onFileChunk;
    // The peer id of a member that went (each room says when). Made without the mutex, on the
    // networking library's threads or, for the host, sometimes the sender thread; never from
    // leave.
    std::function<void(const std::string&)> onMemberLeft;
};

}  // namespace lumbrane
