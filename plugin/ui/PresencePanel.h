#pragma once

#include <set>
#include <string>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

#include "room/PresenceEntry.h"

namespace lumbrane::ui {

// Who is in the room: a header with the member count, up to five member rows, a count of the
// rest, and a short notice that fades out over the header. It knows nothing of rooms: the
// editor writes the fields and posts the notices. Message thread only.
class PresencePanel : public juce::Component, public juce::Timer
{
public:
    static constexpr int shownMembers = 5;
    static constexpr int tickMs = 33;
    static constexpr int noticeHoldMs = 2200;
    static constexpr int noticeFadeMs = 1400;

    PresencePanel();
    ~PresencePanel() override;

    // 34 outside a room; in one, 40 plus 22 for each row shown (members and the count line).
    int getPreferredHeight() const;

    // Replaces the members and the in-room flag, then repaints.
    void setMembers(std::vector<PresenceEntry> newEntries, bool nowInRoom);
    // Shows text fully opaque and restarts the fade, replacing any notice still showing.
    void postNotice(const juce::String& text);

    void paint(juce::Graphics& g) override;
    void timerCallback() override;

    std::vector<PresenceEntry> entries;
    // The other members' names at the previous refresh, kept by the editor to spot joins and leaves.
    std::set<std::string> previousNames;
    bool inRoom = false;
    bool baselineKnown = false;
    juce::String toastText;
    float toastAlpha = 0.0f;
    int toastElapsedMs = 0;

private:
    juce::String titleText() const;
    void paintMemberRow(juce::Graphics& g, const PresenceEntry& entry, juce::Rectangle<float> row) const;
    void paintNotice(juce::Graphics& g) const;
};

}  // namespace lumbrane::ui
