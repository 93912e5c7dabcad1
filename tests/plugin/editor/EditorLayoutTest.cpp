/*
 * Checks the editor's geometry and control visibility against exact pixel values. Each test opens
 * a fresh editor through the fixture, drives it by calling its handlers or clicking its buttons,
 * then reads bounds, heights and visibility straight from its members. Connected states come from
 * an engine that is hosting but never gets registered, and member lists come from a made-up
 * presence reading, so no test needs a working server. A change to a row's height or gap shifts
 * the rows below it and the totals, so the numbers in several tests move together.
 */
#include "plugin/editor/EditorFixture.h"

#include <map>
#include <set>
#include <string>

#include "ui/Palette.h"

namespace {

using namespace std::chrono_literals;
using editortest::member;
using lumbrane::PresenceRole;
using lumbrane::ui::Palette;

class EditorLayout : public editortest::EditorFixture
{
protected:
    // The first entry is the user itself as host, the rest are guests with distinct names: 3 gives
    // Me, Guest 1 and Guest 2, and 0 gives an empty room.
    std::vector<lumbrane::PresenceEntry> roomOf(int count)
    {
        std::vector<lumbrane::PresenceEntry> entries;
        for (int i = 0; i < count; ++i)
            entries.push_back(i == 0 ? member("Me", PresenceRole::host, true) : member("Guest " + std::to_string(i)));
        return entries;
    }

    // Feeds a room of `count` and runs one presence tick.
    void showRoomOf(int count, bool hosting)
    {
        feedPresence({hosting, 2, roomOf(count)});
        // Calls the timer callback directly, so the new reading is applied before this returns and
        // no waiting is needed.
        tick(4);
    }

    // Every control of the three forms, with whether it shows.
    std::map<std::string, bool> formControls()
    {
        auto& e = *editor;
        return {{"joinTab", e.joinTab.isVisible()},
                {"createTab", e.createTab.isVisible()},
                {"hintLabel", e.hintLabel.isVisible()},
                {"roomCodeLabel", e.roomCodeLabel.isVisible()},
                {"roomCodeEditor", e.roomCodeEditor.isVisible()},
                {"nameLabel", e.nameLabel.isVisible()},
                {"nameEditor", e.nameEditor.isVisible()},
                {"connectButton", e.connectButton.isVisible()},
                {"createButton", e.createButton.isVisible()},
                {"connectedCodeLabel", e.connectedCodeLabel.isVisible()},
                {"roomCodeDisplay", e.roomCodeDisplay.isVisible()},
                {"copyButton", e.copyButton.isVisible()},
                {"disconnectButton", e.disconnectButton.isVisible()}};
    }

    // Lists each control, not just the shown ones, so comparing with formControls() catches a
    // control that wrongly shows as well as one that is missing. The names must match the keys
    // there: a control added to only one of the two makes every comparison fail.
    static std::map<std::string, bool> expectedControls(const std::set<std::string>& shown)
    {
        std::map<std::string, bool> all;
        for (const char* name : {"joinTab", "createTab", "hintLabel", "roomCodeLabel", "roomCodeEditor", "nameLabel",
                                 "nameEditor", "connectButton", "createButton", "connectedCodeLabel",
                                 "roomCodeDisplay", "copyButton", "disconnectButton"})
            all[name] = shown.count(name) != 0;
        return all;
    }
};

TEST_F(EditorLayout, HeightFollowsTheFormTheSectionsAndTheMembers)
{
    auto& e = openEditor();
    EXPECT_EQ(e.getHeight(), 682);
    EXPECT_EQ(e.getWidth(), 380);
    saveArtefact("join");

    e.setRoomMode(LumbraneVeltorEditor::create);
    // The create form has no room code row: 682 - 52, the same 52 px that separate the code and
    // name fields in the join form.
    EXPECT_EQ(e.getHeight(), 630);
    saveArtefact("create");
    e.setRoomMode(LumbraneVeltorEditor::join);
    EXPECT_EQ(e.getHeight(), 682);

    e.onAdvancedHeaderClicked();
    // The open Advanced section adds 226 px.
    EXPECT_EQ(e.getHeight(), 908);
    saveArtefact("join-advanced");
    e.onAdvancedHeaderClicked();
    EXPECT_EQ(e.getHeight(), 682);

    e.onDiagnosticsHeaderClicked();
    EXPECT_EQ(e.getHeight(), 682 + 92);
    e.onAboutHeaderClicked();
    EXPECT_EQ(e.getHeight(), 682 + 92 + 56);
    e.onAdvancedHeaderClicked();
    e.logShown = true;
    // Diagnostics is already open; setting it again after changing the field makes the layout take
    // in the log. Without the log the total would be 682 + 226 + 92 + 56 = 1056, so the log
    // accounts for the other 220 px.
    e.setDiagnosticsExpanded(true);
    EXPECT_EQ(e.getHeight(), 1276);
    EXPECT_TRUE(e.logView.isVisible());
    saveArtefact("join-everything-open");

    // Every row fits in the column; the open Advanced and Diagnostics sections leave 11 and
    // 10 px free above the bottom margin.
    EXPECT_EQ(e.projectLink.getBottom(), 1276 - 20 - 21);
    EXPECT_EQ(e.logView.getHeight(), 214);
}

TEST_F(EditorLayout, HeightsOfTheConnectedFormByMembers)
{
    auto& e = openEditor();
    // Hosting alone brings up the connected form, before any registration. No presence has been
    // read yet, so this is the height without a member list.
    hostStillRegistering();
    e.updateHeight();
    EXPECT_EQ(e.getHeight(), 564);

    struct Case
    {
        int members;
        int height;
    };
    // One member gives 592 and each further one adds 22 px up to six: 592 + 5 * 22 = 702. From
    // there the height stays put. The last two cases come after the largest room to show that the
    // window shrinks again.
    for (const auto& c : {Case{1, 592}, Case{2, 614}, Case{5, 680}, Case{6, 702}, Case{7, 702}, Case{12, 702},
                          Case{0, 570}, Case{3, 636}})
    {
        SCOPED_TRACE(c.members);
        showRoomOf(c.members, true);
        EXPECT_EQ(e.getHeight(), c.height);
        // The panel gets all the height it asks for, so the limit at six members is its own and
        // not the result of being squeezed.
        EXPECT_EQ(e.presencePanel.getHeight(), e.presencePanel.getPreferredHeight());
        if (c.members == 7)
            saveArtefact("connected-seven-members");
    }
}

TEST_F(EditorLayout, EachFormShowsItsOwnControls)
{
    auto& e = openEditor();
    EXPECT_EQ(formControls(), expectedControls({"joinTab", "createTab", "hintLabel", "roomCodeLabel", "roomCodeEditor",
                                                "nameLabel", "nameEditor", "connectButton"}));
    e.createTab.triggerClick();
    // triggerClick() only posts the click, so the message loop has to run before the mode changes.
    editortest::pump(30ms);
    EXPECT_EQ(e.mode, LumbraneVeltorEditor::create);
    EXPECT_TRUE(e.createTab.getToggleState());
    EXPECT_FALSE(e.joinTab.getToggleState());
    EXPECT_EQ(formControls(),
              expectedControls({"joinTab", "createTab", "hintLabel", "nameLabel", "nameEditor", "createButton"}));

    hostStillRegistering();
    e.updateHeight();
    EXPECT_EQ(formControls(), expectedControls({"connectedCodeLabel", "roomCodeDisplay", "copyButton", "disconnectButton"}));
    saveArtefact("connected-host");

    // The editor was in create mode before the room, so leaving the room returns to the create
    // form, not to the join form.
    e.onDisconnectClicked();
    EXPECT_EQ(formControls(),
              expectedControls({"joinTab", "createTab", "hintLabel", "nameLabel", "nameEditor", "createButton"}));
    EXPECT_EQ(e.getHeight(), 630);
}

TEST_F(EditorLayout, RowsSitWhereTheColumnPutsThem)
{
    auto& e = openEditor();
    // Join form: title, tabs split in halves, the code and name rows, the action button.
    EXPECT_EQ(e.titleLabel.getBounds(), juce::Rectangle<int>(20, 20, 340, 30));
    // The column is 380 - 2 * 20 = 340 px wide, so each tab gets 170.
    EXPECT_EQ(e.joinTab.getBounds(), juce::Rectangle<int>(20, 58, 170, 32));
    EXPECT_EQ(e.createTab.getBounds(), juce::Rectangle<int>(190, 58, 170, 32));
    EXPECT_EQ(e.hintLabel.getBounds(), juce::Rectangle<int>(20, 106, 340, 20));
    EXPECT_EQ(e.roomCodeEditor.getBounds(), juce::Rectangle<int>(20, 150, 340, 28));
    EXPECT_EQ(e.nameEditor.getBounds(), juce::Rectangle<int>(20, 202, 340, 28));
    EXPECT_EQ(e.connectButton.getBounds(), juce::Rectangle<int>(20, 240, 340, 32));
    EXPECT_EQ(e.meterArea, juce::Rectangle<int>(20, 282, 340, 26));
    EXPECT_EQ(e.statusLabel.getBounds(), juce::Rectangle<int>(20, 316, 340, 18));
    EXPECT_EQ(e.presencePanel.getBounds(), juce::Rectangle<int>(20, 342, 340, 34));
    // The slider takes 120 px at the right and the toggle beside it the remaining 220.
    EXPECT_EQ(e.volumeSlider.getBounds(), juce::Rectangle<int>(240, 386, 120, 22));
    EXPECT_EQ(e.listenToggle.getBounds(), juce::Rectangle<int>(20, 386, 220, 22));
    EXPECT_EQ(e.fileTransferLabel.getBounds(), juce::Rectangle<int>(20, 460, 120, 24));
    EXPECT_EQ(e.sendFileButton.getBounds(), juce::Rectangle<int>(264, 460, 96, 24));
    EXPECT_EQ(e.transferList.getBounds(), juce::Rectangle<int>(20, 490, 340, 80));
    // Last row while everything is collapsed: it ends at 662, which leaves the 20 px margin of the
    // 682 px window.
    EXPECT_EQ(e.aboutHeader.getBounds(), juce::Rectangle<int>(20, 640, 340, 22));

    e.setAdvancedExpanded(true);
    EXPECT_EQ(e.qualityLabel.getBounds(), juce::Rectangle<int>(20, 606, 90, 24));
    EXPECT_EQ(e.qualityBox.getBounds(), juce::Rectangle<int>(110, 606, 250, 24));
    EXPECT_EQ(e.folderButton.getBounds(), juce::Rectangle<int>(110, 696, 96, 24));
    // The rows end 215 px below 602; the section's 226 px leave the 11 px of slack counted in the
    // height test.
    EXPECT_EQ(e.askToggle.getBounds().getBottom(), 602 + 215);

    hostStillRegistering();
    e.updateHeight();
    EXPECT_EQ(e.disconnectButton.getBounds(), juce::Rectangle<int>(20, 122, 120, 32));
    EXPECT_EQ(e.copyButton.getBounds(), juce::Rectangle<int>(260, 122, 100, 32));
    // 118 px higher than in the join form, the same as the difference in height, 682 - 564.
    EXPECT_EQ(e.meterArea.getY(), 164);
}

TEST_F(EditorLayout, ATooShortWindowSqueezesTheLastRowsToNothing)
{
    auto& e = openEditor();
    e.setSize(380, 300);
    // The column ends at 300 - 20 = 280 and the meter would start at 282, so nothing is left for
    // it. The connect button ends at 272 and still fits.
    EXPECT_EQ(e.meterArea.getHeight(), 0);
    EXPECT_EQ(e.aboutHeader.getHeight(), 0);
    EXPECT_LE(e.connectButton.getBottom(), 280);
    e.setSize(30, 682);
    // The two margins need 40 px, more than the 30 there are; the width must stop at zero and not
    // go negative.
    EXPECT_EQ(e.titleLabel.getWidth(), 0);
}

TEST_F(EditorLayout, SectionsStartCollapsedWithTheirControlsHidden)
{
    auto& e = openEditor();
    for (auto* c : std::initializer_list<juce::Component*>{
             &e.qualityLabel, &e.qualityBox, &e.latencyLabel, &e.latencyBox, &e.jitterLabel, &e.jitterSlider,
             &e.downloadsLabel, &e.folderButton, &e.serverLabel, &e.serverEditor, &e.skipTlsToggle, &e.askToggle,
             &e.captureButton, &e.saveWavButton, &e.copyStatsButton, &e.captureStatusLabel, &e.showLogButton,
             &e.copyLogButton, &e.verboseToggle, &e.logView, &e.aboutLabel, &e.projectLink})
        EXPECT_FALSE(c->isVisible()) << c->getName();
    EXPECT_FALSE(e.advancedExpanded);
    EXPECT_FALSE(e.diagnosticsExpanded);
    EXPECT_FALSE(e.aboutExpanded);

    e.onDiagnosticsHeaderClicked();
    EXPECT_TRUE(e.captureButton.isVisible());
    // Opening Diagnostics does not open the log, which has its own switch.
    EXPECT_FALSE(e.logView.isVisible());
    // Visible but disabled, as this test makes no capture to save or copy.
    EXPECT_FALSE(e.saveWavButton.isEnabled());
    EXPECT_FALSE(e.copyStatsButton.isEnabled());
    e.onDiagnosticsHeaderClicked();
    EXPECT_FALSE(e.captureButton.isVisible());
}

// The chevrons as drawn: pointing right while collapsed, down once open.
TEST_F(EditorLayout, HeaderChevronsFollowTheirSections)
{
    auto& e = openEditor();
    // Measures only the leftmost 22 px of the header, so that its text does not count towards the
    // chevron's shape.
    const auto inkRows = [&](lumbrane::ui::IconTextButton& header) {
        auto image = uitest::snapshot(header);
        return uitest::inkBounds(image, {0, 0, 22, header.getHeight()}, juce::Colours::transparentBlack, 60);
    };
    const auto collapsed = inkRows(e.advancedHeader);
    e.onAdvancedHeaderClicked();
    const auto open = inkRows(e.advancedHeader);
    // An empty box means no chevron was found, and comparing its sides would say nothing about
    // direction.
    ASSERT_FALSE(collapsed.isEmpty());
    ASSERT_FALSE(open.isEmpty());
    // A right-pointing chevron is taller than wide; a down-pointing one wider than tall.
    EXPECT_GT(collapsed.getHeight(), collapsed.getWidth());
    EXPECT_GT(open.getWidth(), open.getHeight());
}

}  // namespace
