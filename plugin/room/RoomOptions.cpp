#include "room/RoomOptions.h"

namespace lumbrane {

std::vector<std::string> defaultIceServers() { return builtInIceServers(); }

}  // namespace lumbrane
