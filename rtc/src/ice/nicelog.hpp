#pragma once

#include <string>

namespace rtc::impl {

// libnice logs through the GLib domains "libnice" and "libnice-stun", and its debug lines
// carry ICE passwords and TURN user names. This routes those domains into our log (debug
// lines at Verbose, the rest at Debug, nothing unless Debug is enabled) with every
// registered secret (as text and as hex), every "password='...'" value and every hex
// "key : 0x..." dump masked.
class NiceLog
{
public:
    // Installs the handlers once per process and switches libnice's debug output on or off
    // to match our log level; called before each agent is made.
    static void prepare();

    // Secrets are counted: each add needs one remove.
    static void addSecret(const std::string& secret);
    static void removeSecret(const std::string& secret);

    static std::string scrub(std::string line);
};

}  // namespace rtc::impl
