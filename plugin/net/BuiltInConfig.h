#pragma once

#include <string>
#include <vector>

namespace lumbrane {

// Built-in connection defaults; the room options carry them and the user may override the
// server. The values are the public defaults of the PeerJS cloud service.
std::string builtInServerUrl();
std::string builtInApiKey();

// The ICE servers used when the room options name none: STUN on 19302, STUN on 3478, then
// two TURN servers on 3478 that share builtInTurnUser and builtInTurnCredential, which ride
// in each TURN URL as "user:credential@host". Never write these URLs to the log.
std::vector<std::string> builtInIceServers();
// The same servers with the user's own TURN login; one that cannot ride in a URL is replaced
// by the built-in login.
std::vector<std::string> builtInIceServers(const std::string& turnUser, const std::string& turnCredential);
bool usableTurnLogin(const std::string& user, const std::string& credential);
std::string builtInTurnUser();
std::string builtInTurnCredential();

}  // namespace lumbrane
