#include "net/BuiltInConfig.h"

namespace lumbrane {

std::string builtInServerUrl() { return "wss://0.peerjs.com/peerjs"; }

std::string builtInApiKey() { return "peerjs"; }

std::string builtInTurnUser() { return "peerjs"; }

std::string builtInTurnCredential() { return "peerjsp"; }

std::vector<std::string> builtInIceServers()
{
    const std::string userInfo = builtInTurnUser() + ":" + builtInTurnCredential() + "@";
    return {
        "stun:stun.l.google.com:19302",
        // The PeerJS TURN host answers STUN as well.
        "stun:eu-0.turn.peerjs.com:3478",
        "turn:" + userInfo + "eu-0.turn.peerjs.com:3478",
        "turn:" + userInfo + "us-0.turn.peerjs.com:3478",
    };
}

}  // namespace lumbrane
