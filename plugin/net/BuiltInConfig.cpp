#include "net/BuiltInConfig.h"

namespace lumbrane {

std::string builtInServerUrl() { return "wss://0.peerjs.com/peerjs"; }

std::string builtInApiKey() { return "peerjs"; }

std::string builtInTurnUser() { return "peerjs"; }

std::string builtInTurnCredential() { return "peerjsp"; }

std::vector<std::string> builtInIceServers()
{
    return builtInIceServers(builtInTurnUser(), builtInTurnCredential());
}

bool usableTurnLogin(const std::string& user, const std::string& credential)
{
    // They ride inside a URL: anything that would end or split its user part is refused.
    const auto plain = [](const std::string& text) {
        if (text.empty() || text.size() > 256)
            return false;
        for (const unsigned char c : text)
            if (c <= 0x20 || c == 0x7f || c == ':' || c == '@' || c == '/' || c == '?' || c == '#')
                return false;
        return true;
    };
    return plain(user) && plain(credential);
}

std::vector<std::string> builtInIceServers(const std::string& turnUser, const std::string& turnCredential)
{
    const bool usable = usableTurnLogin(turnUser, turnCredential);
    const std::string userInfo =
        (usable ? turnUser : builtInTurnUser()) + ":" + (usable ? turnCredential : builtInTurnCredential()) + "@";
    return {
        "stun:stun.l.google.com:19302",
        // The PeerJS TURN host answers STUN as well.
        "stun:eu-0.turn.peerjs.com:3478",
        "turn:" + userInfo + "eu-0.turn.peerjs.com:3478",
        "turn:" + userInfo + "us-0.turn.peerjs.com:3478",
    };
}

}  // namespace lumbrane
