#include "net/BuiltInConfig.h"

namespace lumbrane {

std::string builtInServerUrl() { return "wss://0.peerjs.com/peerjs"; }

std::string builtInApiKey() { return "peerjs"; }

}  // namespace lumbrane
