#pragma once

#include <cstdint>
#include <string>

namespace lumbrane {

enum class PresenceRole : std::int32_t
{
    host = 0,
    // Any member that did not announce itself as a plug-in.
    browser = 1,
    plugin = 2
};

// One member of the room as the presence panel shows it.
struct PresenceEntry
{
    std::string name;
    PresenceRole role = PresenceRole::browser;
    bool listen = false;
    bool isSelf = false;

    bool operator==(const PresenceEntry&) const = default;
};

}  // namespace lumbrane
