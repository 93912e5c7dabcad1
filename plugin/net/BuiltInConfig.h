#pragma once

#include <string>

namespace lumbrane {

// Built-in connection defaults; the room options carry them and the user may override the
// server. The values are the public defaults of the PeerJS cloud service.
std::string builtInServerUrl();
std::string builtInApiKey();

}  // namespace lumbrane
