/*
 * Calls the editor's timer callback directly and checks what the ticks leave in the presence
 * panel, chime count, status line, stats line and file button. Presence readings are fed in first
 * and take effect on the tick that reads them, every fourth one. The two step tables run on one
 * open editor, and each reading is judged against the names kept from the one before, so the order
 * of their rows matters.
 */
#include "plugin/editor/EditorFixture.h"

#include <set>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using editortest::member;
using lumbrane::PresenceEntry;
using lumbrane::PresenceRole;

// The timer driven by hand, one tick at a time, with the framework's own timer stopped.
class EditorTimer : public editortest::EditorFixture
{
protected:
    LumbraneVeltorEditor& openDriven()
    {
        auto& e = openEditor();
        e.stopTimer();
        // A read falls where the incremented count is a multiple of 4, so from zero the fourth
        // tick is the first to read presence.
        e.tickCount = 0;
        return e;
    }
};

struct Step
{
    // Shown with a failed expectation through SCOPED_TRACE, to tell which row it came from.
    const char* what;
    bool hosting;
    // 2 is the value at which the panel counts as in the room; the tables also use 0, 1 and 3,
    // which all take it out.
    int status;
    std::vector<PresenceEntry> entries;
    int chimes;  // chimes played by this step
    const char* notice;  // "" for none
};

PresenceEntry self(const char* name, PresenceRole role = PresenceRole::plugin)
{
    return member(name, role, true);
}

// The feed is passed in because this free function cannot reach the fixture's feedPresence.
void runSteps(LumbraneVeltorEditor& e, const std::vector<Step>& steps,
              const std::function<void(LumbraneVeltorEditor::PresenceReading)>& feed)
{
    for (const auto& step : steps)
    {
        SCOPED_TRACE(step.what);
        feed({step.hosting, step.status, step.entries});
        // Cleared so that a notice left from an earlier step cannot pass for this one's, and so
        // that "" proves none was raised.
        e.presencePanel.toastText = {};
        const int chimesBefore = e.chimeCount;
        // Any four ticks in a row from here hold one multiple of 4, so each step's reading is
        // taken once.
        for (int i = 0; i < 4; ++i)
            e.timerCallback();
        EXPECT_EQ(e.chimeCount - chimesBefore, step.chimes);
        EXPECT_EQ(e.presencePanel.toastText, juce::String::fromUTF8(step.notice));
        // Checked only with a new notice, which starts at full opacity with its elapsed time at
        // zero; a quiet step may still carry an earlier one's state.
        if (*step.notice != 0)
        {
            EXPECT_EQ(e.presencePanel.toastAlpha, 1.0f);
            EXPECT_EQ(e.presencePanel.toastElapsedMs, 0);
            EXPECT_TRUE(e.presencePanel.isTimerRunning());
        }
        const bool up = step.status == 2;
        EXPECT_EQ(e.presencePanel.inRoom, up);
        // The baseline is dropped with the room, so the first list after a failure is not compared
        // with the old names.
        EXPECT_EQ(e.presencePanel.baselineKnown, up);
        EXPECT_EQ(e.presencePanel.entries, step.entries);
        // A set of names, without the user's own entry: two members called Eve count once, so the
        // second one's coming or going raises no notice.
        std::set<std::string> others;
        for (const auto& entry : step.entries)
            if (!entry.isSelf)
                others.insert(entry.name);
        EXPECT_EQ(e.presencePanel.previousNames, others);
    }
}

TEST_F(EditorTimer, HostNoticesAndChimes)
{
    auto& e = openDriven();
    const auto host = self("Me", PresenceRole::host);
    // A host hears a chime when the others go from none to some, as with Ann and Bob together or
    // Eve later, but not for a first list that already has guests. When Dee joins as Bob leaves,
    // the join alone is announced.
    runSteps(e,
             {
                 {"registering", true, 1, {}, 0, ""},
                 {"alone in the room", true, 2, {host}, 0, ""},
                 {"two guests at once", true, 2, {host, member("Ann"), member("Bob")}, 1, "2 people joined"},
                 {"a third guest", true, 2, {host, member("Ann"), member("Bob"), member("Cy")}, 0, "Cy joined"},
                 {"one joins as one leaves", true, 2, {host, member("Ann"), member("Cy"), member("Dee")}, 0,
                  "Dee joined"},
                 {"two leave", true, 2, {host, member("Ann")}, 0, "2 people left"},
                 {"the last guest leaves", true, 2, {host}, 0, "Ann left"},
                 {"a guest arrives again", true, 2, {host, member("Eve")}, 1, "Eve joined"},
                 {"a second member of the same name", true, 2, {host, member("Eve"), member("Eve", PresenceRole::browser)},
                  0, ""},
                 {"one of the two leaves", true, 2, {host, member("Eve")}, 0, ""},
                 {"unchanged", true, 2, {host, member("Eve")}, 0, ""},
                 {"the room fails", true, 3, {}, 0, ""},
                 {"a new room, already with guests", true, 2, {host, member("Fay"), member("Gus")}, 0, ""},
                 {"names in UTF-8", true, 2, {host, member("Fay"), member("Gus"), member("J\xc3\xb8rn")}, 0,
                  "J\xc3\xb8rn joined"},
             },
             [&](LumbraneVeltorEditor::PresenceReading r) { feedPresence(std::move(r)); });
}

TEST_F(EditorTimer, ClientNoticesAndChimes)
{
    auto& e = openDriven();
    const auto me = self("Me");
    const auto host = member("Hostess", PresenceRole::host);
    // A client's chime marks the first list of each connection, even with just the host in it, and
    // later joins are silent. That first list raises no notice, since nobody in it is new.
    runSteps(e,
             {
                 {"connecting", false, 1, {}, 0, ""},
                 {"connected: the first list", false, 2, {host, me, member("Ann")}, 1, ""},
                 {"still connected", false, 2, {host, me, member("Ann")}, 0, ""},
                 {"a member joins", false, 2, {host, me, member("Ann"), member("Bob")}, 0, "Bob joined"},
                 {"three join", false, 2,
                  {host, me, member("Ann"), member("Bob"), member("C"), member("D"), member("E")}, 0,
                  "3 people joined"},
                 {"the host is lost", false, 3, {}, 0, ""},
                 {"idle", false, 0, {}, 0, ""},
                 {"connected again", false, 2, {host, me}, 1, ""},
                 {"the host leaves the list", false, 2, {me}, 0, "Hostess left"},
             },
             [&](LumbraneVeltorEditor::PresenceReading r) { feedPresence(std::move(r)); });
}

TEST_F(EditorTimer, PresenceRunsEveryFourthTickAndTheCountWraps)
{
    auto& e = openDriven();
    int reads = 0;
    e.presenceSource = [&reads] {
        ++reads;
        return LumbraneVeltorEditor::PresenceReading{};
    };
    // Reads fall on ticks 4, 8 and 12.
    for (int i = 0; i < 12; ++i)
        e.timerCallback();
    EXPECT_EQ(reads, 3);
    EXPECT_EQ(e.tickCount, 12);

    e.tickCount = 999999;
    e.timerCallback();
    EXPECT_EQ(e.tickCount, 1000000);
    EXPECT_EQ(reads, 4);  // 1000000 is a multiple of 4
    // The count goes from 1000000 to 1, not 0, which keeps the rhythm: three more ticks reach 4
    // and the fifth read.
    e.timerCallback();
    EXPECT_EQ(e.tickCount, 1);
    for (int i = 0; i < 3; ++i)
        e.timerCallback();
    EXPECT_EQ(e.tickCount, 4);
    EXPECT_EQ(reads, 5);
}

TEST_F(EditorTimer, ThePanelsHeightChangeRelaysTheColumn)
{
    auto& e = openDriven();
    EXPECT_EQ(e.getHeight(), 682);
    feedPresence({false, 2, {self("Me"), member("Ann")}});
    // One tick short of a read, so the single callback below takes the reading.
    e.tickCount = 3;
    e.timerCallback();
    EXPECT_EQ(e.lastPresenceHeight, 84);
    EXPECT_EQ(e.presencePanel.getHeight(), 84);
    // The panel grows from 34 to 84, and the editor's height follows by the same 50.
    EXPECT_EQ(e.getHeight(), 682 + 50);
    feedPresence({false, 0, {}});
    // The count stands at 4, so the read comes on the last of these, at 8.
    for (int i = 0; i < 4; ++i)
        e.timerCallback();
    EXPECT_EQ(e.getHeight(), 682);
    EXPECT_EQ(e.presencePanel.getHeight(), 34);
}

// What the engine says goes to the status line when it changes; the editor's own messages stay
// until then.
TEST_F(EditorTimer, StatusLineShowsTheEnginesTextWhenItChanges)
{
    auto& e = openDriven();
    e.timerCallback();
    EXPECT_EQ(e.statusLabel.getText(), "Not connected");

    // Text with a separator but no words is refused with a message in the status line, and no
    // dialog opens.
    e.roomCodeEditor.setText("  - ", juce::dontSendNotification);
    e.onConnectClicked();
    EXPECT_EQ(e.statusLabel.getText(), "Enter the room's three words");
    EXPECT_EQ(juce::Component::getCurrentlyModalComponent(), nullptr);
    // The engine's text has not changed over these ticks, so it does not overwrite the message.
    for (int i = 0; i < 10; ++i)
        e.timerCallback();
    EXPECT_EQ(e.statusLabel.getText(), "Enter the room's three words");

    hostWithoutServer();
    // Pumping runs the message loop while the editor's timer stays stopped, so the label waits for
    // the explicit tick below.
    ASSERT_TRUE(editortest::pumpUntil([&] { return processor->engine.getRoomHost().status.load() == 3; }, 10s));
    e.timerCallback();
    const auto text = processor->engine.getStatusText();
    EXPECT_NE(text, "Not connected");
    EXPECT_EQ(e.statusLabel.getText(), text);
}

TEST_F(EditorTimer, StatsLineTable)
{
    auto& e = openDriven();
    auto& engine = processor->engine;
    engine.prepare(48000.0, 256);

    e.timerCallback();
    EXPECT_EQ(e.statsLabel.getText(), "");
    // Set without notification: it is the next tick that picks up the toggle's state.
    e.listenToggle.setToggleState(true, juce::dontSendNotification);
    e.timerCallback();
    EXPECT_EQ(e.statsLabel.getText(), "No incoming streams");

    // A compatible stream alone has no buffer figures.
    engine.addStream("mc_keys", "Keys", 0, 20);
    e.timerCallback();
    EXPECT_EQ(e.statsLabel.getText(), "1 incoming: Keys");

    // An adaptive one: two packets of 7 frames, 61.2 ms apart where 10 ms were expected.
    static double now = 0.0;
    // The variable is static so that a lambda without captures can read it, and the test sets each
    // packet's arrival time exactly.
    engine.setArrivalClock([] { return now; });
    engine.setJitterTargetMs(80);
    engine.addStream("mc_guitar", "Guitar", 1, 10);
    std::vector<float> frames(14, 0.1f);
    now = 1000.0;
    engine.receiveAudio("mc_guitar", frames.data(), 7);
    now = 1061.2;
    engine.receiveAudio("mc_guitar", frames.data(), 7);
    // Five frames are ready at 48000 Hz, 5 / 48 = 0.104167 ms, against the target of 80; the
    // jitter is 61.2 - 10 = 51.2 ms.
    e.timerCallback();
    // Of the 14 frames, the resampler holds back what its filter needs first; the one gap seen
    // is all the jitter measured so far.
    EXPECT_EQ(e.statsLabel.getText(), "2 incoming: Keys, Guitar  -  buf 0.104167/80 ms, jitter 51.2 ms");

    // Both streams are still there, yet the line empties once listening is off.
    e.listenToggle.setToggleState(false, juce::dontSendNotification);
    e.timerCallback();
    EXPECT_EQ(e.statsLabel.getText(), "");
    engine.clearStreams();
    engine.setArrivalClock(nullptr);
    engine.release();
}

TEST_F(EditorTimer, SendFileIsEnabledOnlyWhileConnected)
{
    auto& e = openDriven();
    e.timerCallback();
    EXPECT_FALSE(e.sendFileButton.isEnabled());
    // Asking to host is not enough by itself to enable the button.
    hostWithoutServer();
    e.timerCallback();
    EXPECT_FALSE(e.sendFileButton.isEnabled());
}

}  // namespace
