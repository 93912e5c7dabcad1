#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace lumbrane::test {

// The ICE credentials of one side, as its description carries them.
struct IceCredentials
{
    std::string ufrag;
    std::string pwd;
};

// The a=ice-ufrag and a=ice-pwd of an SDP text; nothing when either is missing.
std::optional<IceCredentials> iceCredentialsOf(const std::string& sdp);
// The port of a "candidate:..." line for a UDP host candidate on 127.0.0.1; nothing otherwise.
std::optional<std::uint16_t> loopbackCandidatePort(const std::string& line);

// One connectivity check as an offering ICE agent sends it (a STUN binding request with
// USERNAME, PRIORITY, ICE-CONTROLLING, MESSAGE-INTEGRITY and FINGERPRINT), from a UDP socket
// of its own on 127.0.0.1. It nominates nothing, so no connection comes of it.
class StunCheck
{
public:
    StunCheck();
    ~StunCheck();
    StunCheck(const StunCheck&) = delete;
    StunCheck& operator=(const StunCheck&) = delete;

    // username is "<receiver's ufrag>:<sender's ufrag>"; an empty key leaves out
    // MESSAGE-INTEGRITY. False when it could not be sent.
    bool send(std::uint16_t port, const std::string& username, const std::string& key);
    // The STUN message type of the next answer (0x0101 success, 0x0111 error), or nothing
    // when none came within timeout.
    std::optional<int> answer(std::chrono::milliseconds timeout);

private:
    int fd_ = -1;
};

}  // namespace lumbrane::test
