#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

namespace lumbrane {

// The status of each room. The room classes adopt these as their nested Status
// (`using Status = RoomClientStatus;`), so both keep the same numeric values and callers
// spell them RoomClient::Status::connected or RoomHost::Status::hosting.
enum class RoomClientStatus : int
{
    idle = 0,
    connecting = 1,
    connected = 2,
    error = 3
};

enum class RoomHostStatus : int
{
    idle = 0,
    connecting = 1,
    hosting = 2,
    error = 3
};

// Writes logPrefix + text to the log: at error level for the value 3, info otherwise.
void logRoomStatus(std::string_view logPrefix, int value, const std::string& text);

// The one way a room changes its status: store, log, then report. Nothing is compared with
// the previous value, so the same status set twice is logged and reported twice.
template <typename Status>
void setRoomStatus(std::atomic<int>& status, Status value, std::string_view logPrefix, const std::string& text,
                   const std::function<void(Status, const std::string&)>& onStatus)
{
    status.store(static_cast<int>(value));
    logRoomStatus(logPrefix, static_cast<int>(value), text);
    if (onStatus)
        onStatus(value, text);
}

}  // namespace lumbrane
