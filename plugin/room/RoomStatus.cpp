#include "room/RoomStatus.h"

#include "net/Log.h"

namespace lumbrane {

void logRoomStatus(std::string_view logPrefix, int value, const std::string& text)
{
    std::string line(logPrefix);
    line += text;
    if (value == static_cast<int>(RoomClientStatus::error))
        Log::error(line);
    else
        Log::info(line);
}

}  // namespace lumbrane
