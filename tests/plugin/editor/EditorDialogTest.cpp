/*
 * Opens the display-name dialog in a real editor, answers it in different ways and checks what
 * ends up in the name field, the processor, the settings file and the engine. A test seeds the
 * saved name, opens the editor through openWith, raises the dialog with a button click or a direct
 * onConnectClicked call, and finds it through currentAlert. Closing a box takes some turns of the
 * message loop, so a test that sends the key or click itself pumps until that box is gone. The
 * loops that raise a dialog per case start from freshProcessor, because a saved name would
 * otherwise reach the next case.
 */
#include "plugin/editor/EditorFixture.h"

#include "support/ChildProcess.h"

namespace {

using namespace std::chrono_literals;

// The display-name dialog as a user meets it: opened by Connect or Create Room, answered with
// its buttons or keys. The server field names a port nobody listens on, so a connection that
// starts goes nowhere.
class NameDialog : public editortest::EditorFixture
{
protected:
    // The saved name is stored before the editor opens, so the editor finds it from the start; an
    // empty string stores nothing. The three fields are set without notification, so no listener
    // runs before the test acts. The mixed-case room code with spaces is there to be normalised: a
    // connection has to turn it into "apple-oak-wave".
    LumbraneVeltorEditor& openWith(const juce::String& saved, const juce::String& typed)
    {
        if (saved.isNotEmpty())
            processor->setLastDisplayName(saved);
        auto& e = openEditor();
        e.nameEditor.setText(typed, juce::dontSendNotification);
        e.serverEditor.setText("ws://127.0.0.1:1/peerjs", juce::dontSendNotification);
        e.roomCodeEditor.setText("Apple OAK wave", juce::dontSendNotification);
        return e;
    }

    // The buttons of the open dialog, in order.
    static juce::StringArray buttons()
    {
        // With no dialog open the list stays empty, so a comparison fails with a readable
        // difference instead of a null access.
        juce::StringArray texts;
        if (auto* alert = currentAlert())
            for (auto* child : alert->getChildren())
                if (auto* b = dynamic_cast<juce::TextButton*>(child))
                    texts.add(b->getButtonText());
        return texts;
    }

    static juce::String fieldText()
    {
        auto* alert = currentAlert();
        // The placeholder matches none of the expected names, so a dialog that never opened shows
        // up as a plain mismatch.
        return alert != nullptr ? alert->getTextEditorContents("name") : juce::String("<no dialog>");
    }

    // A new processor and an empty settings file for the next case.
    void freshProcessor()
    {
        // The editor goes first because it holds a reference to its processor, which the next line
        // destroys.
        closeEditor();
        processor = std::make_unique<LumbraneVeltorProcessor>();
        processor->getSettingsFile().removeValue("lastDisplayName");
        // Written out at once because savedName reads the file itself and would still see the name
        // from the case before.
        processor->getSettingsFile().saveIfNeeded();
    }

    // Covers both ways in: hosting a room, or a room client whose status has moved away from 0.
    bool connectionStarted() const
    {
        auto& engine = processor->engine;
        return engine.isHosting() || engine.getRoomClient().status.load() != 0;
    }

    juce::String savedName() const
    {
        // A second PropertiesFile on the same options reads what is on disk, not what the
        // processor holds in memory. A missing key gives an empty string.
        juce::PropertiesFile file(LumbraneVeltorProcessor::settingsFileOptions());
        return file.getValue("lastDisplayName");
    }
};

TEST_F(NameDialog, OpensWithTitleMessageFieldAndButtons)
{
    auto& e = openWith("Mira", "");
    e.connectButton.triggerClick();
    // triggerClick only posts the click, so the box appears after some pumping. Tests that call
    // onConnectClicked directly can look for it straight away.
    ASSERT_TRUE(editortest::pumpUntil([] { return currentAlert() != nullptr; }, 5s));
    auto* alert = currentAlert();
    EXPECT_EQ(alert->getName(), "Display name");
    EXPECT_EQ(alert->getAlertType(), juce::MessageBoxIconType::NoIcon);
    EXPECT_EQ(buttons(), juce::StringArray({"Join", "Skip", "Cancel"}));
    EXPECT_EQ(fieldText(), "Mira");
    ASSERT_NE(alert->getTextEditor("name"), nullptr);
    // A password character of 0 means the name is shown as typed.
    EXPECT_EQ(alert->getTextEditor("name")->getPasswordCharacter(), 0);
    EXPECT_TRUE(alert->isCurrentlyModal());
    EXPECT_FALSE(connectionStarted());
    EXPECT_TRUE(pressAlertButton("Cancel"));

    e.createTab.triggerClick();
    // Lets the tab switch be handled before the Create button is clicked.
    editortest::pump(20ms);
    e.createButton.triggerClick();
    ASSERT_TRUE(editortest::pumpUntil([] { return currentAlert() != nullptr; }, 5s));
    EXPECT_EQ(buttons(), juce::StringArray({"Create", "Skip", "Cancel"}));
    EXPECT_TRUE(pressAlertButton("Cancel"));
}

TEST_F(NameDialog, MessageMentionsSkipOnlyWhenItIsOffered)
{
    for (const bool saved : {false, true})
    {
        SCOPED_TRACE(saved ? "a saved name" : "no saved name");
        freshProcessor();
        // "Bass" is typed in both rounds, so only the saved name can decide whether Skip is
        // offered.
        auto& e = openWith(saved ? "Mira" : "", "Bass");
        e.onConnectClicked();
        ASSERT_NE(currentAlert(), nullptr);
        EXPECT_EQ(buttons().contains("Skip"), saved);
        const juce::String message = saved ? "This is the name others see in the room. Skip to reuse your saved name."
                                           : "This is the name others see in the room.";
        // The box keeps "title. message" in a label for screen readers.
        bool found = false;
        for (auto* child : currentAlert()->getChildren())
            if (auto* label = dynamic_cast<juce::Label*>(child))
                found = found || label->getText() == "Display name. " + message;
        EXPECT_TRUE(found) << message;
        EXPECT_TRUE(pressAlertButton("Cancel"));
    }
}

// Keys typed into the dialog as it opens land in its field: the field has the focus with its
// text selected, so typing replaces the starting name and Return joins with what was typed.
TEST_F(NameDialog, TypedKeysGoIntoTheField)
{
    auto& e = openWith("Mira", "");
    // The editor's window is where the user clicked Connect.
    e.getPeer()->grabFocus();
    editortest::pump(50ms);
    e.connectButton.triggerClick();
    ASSERT_TRUE(editortest::pumpUntil([] { return currentAlert() != nullptr; }, 5s));
    auto* alert = currentAlert();
    auto* field = alert->getTextEditor("name");
    ASSERT_NE(field, nullptr);
    // The focus has to arrive before the keys are sent, since xdotool types into whatever has it,
    // and before the selection is checked.
    ASSERT_TRUE(editortest::pumpUntil([&] { return field->hasKeyboardFocus(false); }, 5s))
        << "focus is on " << (juce::Component::getCurrentlyFocusedComponent() != nullptr
                                  ? juce::Component::getCurrentlyFocusedComponent()->getName()
                                  : juce::String("nothing"));
    // "Mira" has four characters, so the range 0 to 4 is the whole text, with the caret at its
    // end.
    EXPECT_EQ(field->getHighlightedRegion(), juce::Range<int>(0, 4));
    EXPECT_EQ(field->getCaretPosition(), 4);
    uitest::saveImage(uitest::snapshot(*alert), "name-dialog-focused");

    // Real key events through the X server, to whatever window has its focus.
    ASSERT_EQ(lumbrane::test::runCommand({"xdotool", "type", "--delay", "10", "Keys"}, 10s), 0);
    // The command has finished, but its key events still have to come in through the message loop
    // before the text can be read.
    editortest::pump(100ms);
    EXPECT_EQ(field->getText(), "Keys");
    uitest::saveImage(uitest::snapshot(*alert), "name-dialog-typed");
    // Return closes the box, so alert and field are not used past this point.
    ASSERT_EQ(lumbrane::test::runCommand({"xdotool", "key", "Return"}, 10s), 0);
    // The dialog's answer arrives a moment after it closes.
    EXPECT_TRUE(editortest::pumpUntil([&] { return connectionStarted(); }, 5s));
    EXPECT_EQ(processor->streamName, "Keys");
    EXPECT_EQ(e.nameEditor.getText(), "Keys");
    EXPECT_EQ(savedName(), "Keys");
}

// Join takes the trimmed field text, then the saved name if that is empty, then "DAW Audio". With
// "Mira" saved, a field of three spaces gives "Mira"; with nothing saved, an empty field gives
// "DAW Audio". Skip ignores the field: "Bass" is showing, yet "Mira" is used. The name used is
// also written back to the name field and saved.
TEST_F(NameDialog, StartingTextAndWhatEachAnswerUses)
{
    struct Case
    {
        const char* what;
        const char* saved;
        const char* typed;
        const char* starts;  // the field's starting text
        bool offersSkip;
        const char* answerField;  // nullptr: leave it as it starts
        const char* press;
        const char* used;  // the name the connection starts with
    };
    for (const auto& c : {
             Case{"nothing saved or typed", "", "", "DAW Audio", false, nullptr, "Join", "DAW Audio"},
             Case{"typed wins over saved", "Mira", "  Bass  ", "Bass", true, nullptr, "Join", "Bass"},
             Case{"saved when nothing typed", "Mira", "", "Mira", true, nullptr, "Join", "Mira"},
             Case{"skip uses the saved name", "Mira", "Bass", "Bass", true, nullptr, "Skip", "Mira"},
             Case{"a new name in the dialog", "Mira", "", "Mira", true, " Keys ", "Join", "Keys"},
             Case{"emptied field, saved name", "Mira", "Bass", "Bass", true, "   ", "Join", "Mira"},
             Case{"emptied field, nothing saved", "", "Bass", "Bass", false, "", "Join", "DAW Audio"},
         })
    {
        SCOPED_TRACE(c.what);
        freshProcessor();
        auto& e = openWith(c.saved, c.typed);
        e.onConnectClicked();
        ASSERT_NE(currentAlert(), nullptr);
        EXPECT_EQ(fieldText(), c.starts);
        EXPECT_EQ(buttons().contains("Skip"), c.offersSkip);
        if (c.answerField != nullptr)
            currentAlert()->getTextEditor("name")->setText(c.answerField, false);
        // The checks below run without pumping, so they depend on the answer having been handled
        // when this returns.
        ASSERT_TRUE(pressAlertButton(c.press));

        EXPECT_TRUE(connectionStarted());
        EXPECT_EQ(e.nameEditor.getText(), c.used);
        EXPECT_EQ(processor->streamName, c.used);
        EXPECT_EQ(savedName(), c.used) << "on disk before the connection starts";
        EXPECT_EQ(processor->roomCode, "apple-oak-wave");
        // Ends the connection this case started before the next case replaces the processor.
        processor->engine.disconnect();
    }
}

TEST_F(NameDialog, CancelAndEscapeChangeNothing)
{
    for (const bool escape : {false, true})
    {
        SCOPED_TRACE(escape ? "Escape" : "Cancel");
        freshProcessor();
        auto& e = openWith("Mira", "Bass");
        // Differs from the code in the editor's field, so a cancelled dialog that still took over
        // the typed code would be noticed.
        processor->roomCode = "old-code-here";
        e.onConnectClicked();
        ASSERT_NE(currentAlert(), nullptr);
        currentAlert()->getTextEditor("name")->setText("Keys", false);
        if (escape)
        {
            auto* alert = currentAlert();
            // AlertWindow's own keyPressed is protected, so the call goes through the public one
            // in Component and still reaches the override.
            static_cast<juce::Component*>(alert)->keyPressed(juce::KeyPress(juce::KeyPress::escapeKey));
            // The old pointer is only compared, never dereferenced, because the box may already be
            // deleted.
            ASSERT_TRUE(editortest::pumpUntil([alert] { return currentAlert() != alert; }, 5s));
        }
        else
        {
            ASSERT_TRUE(pressAlertButton("Cancel"));
        }
        EXPECT_FALSE(connectionStarted());
        EXPECT_EQ(e.nameEditor.getText(), "Bass");
        EXPECT_EQ(processor->streamName, "DAW Audio");
        EXPECT_EQ(savedName(), "Mira");
        EXPECT_EQ(processor->roomCode, "old-code-here");
        EXPECT_TRUE(e.latencyBox.isEnabled());
    }
}

// Nothing is saved, so Join and Cancel are the only buttons, and Return has to act as Join with
// the "Bass" from the field.
TEST_F(NameDialog, ReturnAnswersWithTheFirstButton)
{
    auto& e = openWith("", "Bass");
    e.onConnectClicked();
    auto* alert = currentAlert();
    ASSERT_NE(alert, nullptr);
    static_cast<juce::Component*>(alert)->keyPressed(juce::KeyPress(juce::KeyPress::returnKey));
    ASSERT_TRUE(editortest::pumpUntil([alert] { return currentAlert() != alert; }, 5s));
    EXPECT_TRUE(connectionStarted());
    EXPECT_EQ(processor->streamName, "Bass");
}

TEST_F(NameDialog, AnEmptyCodeOpensNoDialog)
{
    auto& e = openWith("Mira", "Bass");
    // The first tick shows the engine's text; on a loaded machine the timer's may come late.
    e.timerCallback();
    // Blanks, hyphens and underscores separate words, so each of these codes holds no word at all
    // and has to be stopped before a name is asked for.
    for (const char* code : {"", "   ", "- -", "__"})
    {
        e.roomCodeEditor.setText(code, juce::dontSendNotification);
        e.connectButton.triggerClick();
        // Gives the posted click time to be handled; without it, the absence of a dialog would
        // prove nothing.
        editortest::pump(30ms);
        EXPECT_EQ(currentAlert(), nullptr) << code;
        EXPECT_EQ(e.statusLabel.getText(), "Enter the room's three words");
    }
    EXPECT_FALSE(connectionStarted());
}

TEST_F(NameDialog, AnswerAfterTheEditorIsGoneDoesNothing)
{
    auto& e = openWith("Mira", "Bass");
    e.onConnectClicked();
    auto* alert = currentAlert();
    ASSERT_NE(alert, nullptr);
    // Destroys the editor while its question is open. The box has to outlive it, and the processor
    // stays alive so that its state can be checked afterwards.
    editor.reset();
    ASSERT_EQ(currentAlert(), alert);
    // Join would normally start a connection, so a handler that still acted for the destroyed
    // editor would change the stream name or the engine.
    alertButton(*alert, "Join")->triggerClick();
    ASSERT_TRUE(editortest::pumpUntil([alert] { return currentAlert() != alert; }, 5s));
    EXPECT_FALSE(connectionStarted());
    EXPECT_EQ(processor->streamName, "DAW Audio");
}

}  // namespace
