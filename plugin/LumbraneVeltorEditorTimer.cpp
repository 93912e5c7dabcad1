/*
 * Keeps the editor in step with the engine by polling it from a timer. Each tick refreshes the
 * status, room code, connection controls, stats and transfers, while presence and the log view run
 * only on some ticks. Values from the last pass are kept in members, so that labels, notices and
 * chimes react to changes rather than to every reading. The tick also finishes a capture that the
 * engine reports as complete and settles the code of a newly created room.
 */
#include "LumbraneVeltorEditor.h"

#include <cstdio>
#include <set>
#include <string>

#include "net/Log.h"

namespace {

// Both rooms share these values: 2 is hosting or connected, 3 is an error.
constexpr int hostingStatus = static_cast<int>(lumbrane::RoomHost::Status::hosting);
constexpr int errorStatus = static_cast<int>(lumbrane::RoomHost::Status::error);
// updatePresence compares a reading with hostingStatus whether the editor hosts or has joined,
// which only works while the two enums agree.
static_assert(hostingStatus == static_cast<int>(lumbrane::RoomClient::Status::connected));

juce::String generalNumber(float value)
{
    // "%g" drops trailing zeros: 40.0 prints as "40" and 12.5 as "12.5".
    char text[32];
    std::snprintf(text, sizeof text, "%g", static_cast<double>(value));
    return text;
}

juce::String oneDecimal(float value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(value));
    return text;
}

}  // namespace

juce::String LumbraneVeltorEditor::withServerHint(const juce::String& status) const
{
    // A PeerJS server refuses a socket outside its path with a bare HTTP 400: a URL typed
    // without the path gets the one to try.
    if (!status.startsWith("Signaling error: WebSocket handshake failed: HTTP 400"))
        return status;
    auto url = pluginProcessor.serverUrl.trim();
    const int scheme = url.indexOf("://");
    // Without a scheme there is no telling where the host ends, so such a URL gets no hint.
    if (url.isEmpty() || scheme < 0)
        return status;
    // The query and fragment go first, so that a slash inside them is not taken for a path.
    url = url.upToFirstOccurrenceOf("?", false, false).upToFirstOccurrenceOf("#", false, false);
    const auto path = url.substring(scheme + 3).fromFirstOccurrenceOf("/", true, false);
    // A lone "/" counts as no path. With a real path the 400 has another cause and the status
    // stays as it is.
    if (path.isNotEmpty() && path != "/")
        return status;
    return "Signaling error: HTTP 400, no server path? Try " + url.trimCharactersAtEnd("/") + "/peerjs";
}

void LumbraneVeltorEditor::timerCallback()
{
    // 1000000 is a multiple of both 4 and 8, so restarting from 0 does not disturb the slower
    // steps below.
    if (tickCount >= 1000000)
        tickCount = 0;

    auto& engine = pluginProcessor.engine;
    // Compared as shown: the same error after a connection to another URL may get another hint.
    const auto status = engine.getStatusText();
    const auto shown = withServerHint(status);
    // The label is written only on a change, so messages that other handlers put there stay until
    // the status moves. statusTextRead forces the first write.
    if (!statusTextRead || shown != lastStatusText)
    {
        statusTextRead = true;
        lastStatusText = shown;
        if (shown != status)
            lumbrane::Log::warn("editor: " + shown.toStdString());
        statusLabel.setText(shown, juce::dontSendNotification);
    }

    ++tickCount;
    if (tickCount % 4 == 0)
        updatePresence();

    followRoomCode();
    followConnection(tickCount % 4 == 0);
    updateStatsLine();

    // Every tick, whatever else repainted since: the meter follows the input at the tick rate.
    repaint(meterArea);

    sendFileButton.setEnabled(engine.isConnected());

    refreshTransferList();
    promptIncomingFiles();

    // finishCapture clears capturing, so a completed capture is collected only once.
    if (capturing && engine.isCaptureComplete())
        finishCapture();

    if (logShown && tickCount % 8 == 0)
        refreshLogView();
}

void LumbraneVeltorEditor::updatePresence()
{
    // Without a source the reading is empty and the code below runs as for a room that is not up.
    auto reading = presenceSource ? presenceSource() : PresenceReading{};
    const bool up = reading.status == hostingStatus;

    if (reading.hosting)
    {
        const int count = static_cast<int>(reading.entries.size());
        // Chimes when a list of one entry grows: from 1 to 2 it sounds, from 2 to 3 or from 0 to 2
        // it does not.
        if (count > 1 && lastPeerCount == 1)
        {
            ++chimeCount;
            playNotificationChime();
        }
        lastPeerCount = count;
    }
    else
    {
        // Someone who joined hears the chime once, on the change to connected; wasConnected keeps
        // later readings quiet.
        if (up && !wasConnected)
        {
            ++chimeCount;
            playNotificationChime();
        }
        wasConnected = up;
    }

    // Members are compared by name, so two with the same name count as one, and the user's own
    // entry is left out.
    std::set<std::string> names;
    for (const auto& entry : reading.entries)
        if (!entry.isSelf)
            names.insert(entry.name);

    auto& panel = presencePanel;
    // The first reading in a room only sets the baseline; otherwise everyone already there would
    // be announced as having joined.
    if (up && panel.baselineKnown)
    {
        std::vector<std::string> joined;
        std::vector<std::string> left;
        for (const auto& name : names)
            if (panel.previousNames.count(name) == 0)
                joined.push_back(name);
        for (const auto& name : panel.previousNames)
            if (names.count(name) == 0)
                left.push_back(name);

        // Only one notice is posted per reading, and arrivals win: if one member joins while two
        // leave, just the arrival is shown.
        juce::String notice;
        if (joined.size() == 1)
            notice = juce::String::fromUTF8(joined.front().c_str()) + " joined";
        else if (joined.size() > 1)
            notice = juce::String(static_cast<int>(joined.size())) + " people joined";
        else if (left.size() == 1)
            notice = juce::String::fromUTF8(left.front().c_str()) + " left";
        else if (left.size() > 1)
            notice = juce::String(static_cast<int>(left.size())) + " people left";
        if (notice.isNotEmpty())
            panel.postNotice(notice);
    }
    panel.baselineKnown = up;

    const int heightBefore = panel.getPreferredHeight();
    panel.previousNames = std::move(names);
    // An unchanged list leaves the panel unpainted.
    if (panel.inRoom != up || panel.entries != reading.entries)
        panel.setMembers(std::move(reading.entries), up);

    // The editor is laid out again only if the new list changed the panel's height and that height
    // was not the last one handled.
    const int heightAfter = panel.getPreferredHeight();
    if (heightAfter != heightBefore && heightAfter != lastPresenceHeight)
    {
        lastPresenceHeight = heightAfter;
        updateHeight();
    }
}

// Settles the code of a room being created, then refreshes the shown code. Once the host is up the
// code is kept; on an error the earlier values return; in any other state it waits for the next
// tick.
void LumbraneVeltorEditor::followRoomCode()
{
    auto& engine = pluginProcessor.engine;
    if (engine.isHosting() && pendingCreateCode.isNotEmpty())
    {
        const int hostStatus = engine.getRoomHost().status.load();
        if (hostStatus == hostingStatus)
        {
            pendingCreateCode = {};
        }
        else if (hostStatus == errorStatus)
        {
            // The room never came up (the code may even be someone else's): nobody may be sent
            // to it. What stood in the join form before the Create comes back.
            if (pluginProcessor.roomCode == pendingCreateCode)
            {
                pluginProcessor.roomCode = codeBeforeCreate;
                // The old text returns only if the field still shows the failed code, so anything
                // typed since is kept.
                if (roomCodeEditor.getText() == shownRoomCode(pendingCreateCode))
                    roomCodeEditor.setText(typedBeforeCreate, juce::dontSendNotification);
            }
            pendingCreateCode = {};
        }
    }

    // With both controls hidden there is nothing to refresh.
    if (!copyButton.isVisible() && !roomCodeDisplay.isVisible())
        return;
    const auto live = liveRoomCode();
    roomCodeDisplay.setText(shownRoomCode(live), juce::dontSendNotification);
    copyButton.setEnabled(live.isNotEmpty());
}

void LumbraneVeltorEditor::updateStatsLine()
{
    // Stays empty when listening is off, which clears the line.
    juce::String text;
    if (listenToggle.getToggleState())
    {
        auto& engine = pluginProcessor.engine;
        const int streams = engine.getActiveStreamCount();
        if (streams <= 0)
        {
            text = "No incoming streams";
        }
        else
        {
            text = juce::String(streams) + " incoming: " + engine.getIncomingStreamNames();
            const auto stats = engine.getReceiveStats();
            // The buffer part appears only when there is a target. Readings of 38.5, 40.0 and 3.21
            // give "buf 38.5/40 ms, jitter 3.2 ms".
            if (stats.targetMs > 0.0f)
                text << "  -  buf " << generalNumber(stats.bufferedMs) << "/" << generalNumber(stats.targetMs)
                     << " ms, jitter " << oneDecimal(stats.jitterMs) << " ms";
        }
    }
    statsLabel.setText(text, juce::dontSendNotification);
}
