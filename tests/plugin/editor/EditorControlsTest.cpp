/*
 * Checks the plugin editor's controls against the processor and engine behind them: what a new
 * editor looks like, how stored values appear in it, and what its handlers write back. Tests of
 * stored values fill the processor's fields or the settings first and then open an editor, because
 * opening is when the controls take those values over; they close it before the next row. Tests of
 * handlers keep one editor open and change its controls. A simulated click is delivered through
 * the message loop, so it is followed by a short pump, while handlers called directly or notified
 * synchronously can be checked at once.
 */
#include "plugin/editor/EditorFixture.h"

#include "net/BuiltInConfig.h"
#include "net/Log.h"
#include "ui/Palette.h"

namespace {

using namespace std::chrono_literals;
using lumbrane::ui::Palette;

using EditorControls = editortest::EditorFixture;

// Holds a freshly opened editor to exact texts, font heights and colours, so a change of style has
// to be made in these tables as well. Nothing is stored in the processor beforehand; the labels
// listed with an empty text are those with nothing to show yet.
TEST_F(EditorControls, TextsFontsAndColoursAsBuilt)
{
    auto& e = openEditor();
    struct LabelCase
    {
        // Points into the open editor, so a row is valid only as long as that editor.
        juce::Label* label;
        const char* text;
        float height;
        bool bold;
        juce::Colour colour;
    };
    for (const auto& c : {
             LabelCase{&e.titleLabel, "Lumbrane Veltor", 20.0f, true, Palette::accent},
             LabelCase{&e.hintLabel, "Enter the three words your friend shared", 12.0f, false, Palette::mutedText},
             LabelCase{&e.roomCodeLabel, "Room code", 12.0f, false, Palette::mutedText},
             LabelCase{&e.nameLabel, "Display Name", 12.0f, false, Palette::mutedText},
             LabelCase{&e.connectedCodeLabel, "Connected room code:", 12.0f, false, Palette::mutedText},
             LabelCase{&e.roomCodeDisplay, "", 24.0f, true, Palette::accent},
             LabelCase{&e.statusLabel, "Not connected", 12.0f, false, Palette::mutedText},
             LabelCase{&e.statsLabel, "", 11.0f, false, Palette::mutedText},
             LabelCase{&e.fileTransferLabel, "File transfer", 12.0f, false, Palette::mutedText},
             LabelCase{&e.qualityLabel, "Quality", 12.0f, false, Palette::mutedText},
             LabelCase{&e.latencyLabel, "Latency mode", 12.0f, false, Palette::mutedText},
             LabelCase{&e.jitterLabel, "Jitter buffer", 12.0f, false, Palette::mutedText},
             LabelCase{&e.downloadsLabel, "Downloads", 12.0f, false, Palette::mutedText},
             LabelCase{&e.serverLabel, "Signaling server (blank = default)", 11.0f, false, Palette::mutedText},
             LabelCase{&e.captureStatusLabel, "", 11.0f, false, Palette::mutedText},
             LabelCase{&e.aboutLabel, "Lumbrane Veltor\nVersion 0.10.0", 12.0f, false, Palette::mutedText},
         })
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.label->getText(), c.text);
        EXPECT_FLOAT_EQ(c.label->getFont().getHeight(), c.height);
        EXPECT_EQ(c.label->getFont().isBold(), c.bold);
        EXPECT_EQ(c.label->findColour(juce::Label::textColourId), c.colour);
    }
    EXPECT_EQ(e.hintLabel.getJustificationType(), juce::Justification::centred);
    EXPECT_EQ(e.aboutLabel.getJustificationType(), juce::Justification::topLeft);

    struct ButtonCase
    {
        juce::TextButton* button;
        const char* text;
        juce::Colour fill;
        juce::Colour textColour;
    };
    // Only connectButton and createButton are filled with the accent colour. The others sit on the
    // surface colour and differ in their text colour.
    for (const auto& c : {
             ButtonCase{&e.joinTab, "Join Room", Palette::surface, Palette::accent},
             ButtonCase{&e.createTab, "Create Room", Palette::surface, Palette::accent},
             ButtonCase{&e.connectButton, "Connect", Palette::accent, Palette::background},
             ButtonCase{&e.createButton, "Create Room", Palette::accent, Palette::background},
             ButtonCase{&e.copyButton, "Copy", Palette::surface, Palette::text},
             ButtonCase{&e.disconnectButton, "Disconnect", Palette::surface, Palette::accent},
             ButtonCase{&e.captureButton, "Capture 15 s", Palette::surface, Palette::accent},
             ButtonCase{&e.saveWavButton, "Save WAV", Palette::surface, Palette::accent},
             ButtonCase{&e.copyStatsButton, "Copy stats", Palette::surface, Palette::accent},
             ButtonCase{&e.showLogButton, "Show log", Palette::surface, Palette::mutedText},
             ButtonCase{&e.copyLogButton, "Copy log", Palette::surface, Palette::mutedText},
         })
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.button->getButtonText(), c.text);
        // These two colours belong to the untoggled state; the loop over the tabs below covers the
        // toggled one.
        EXPECT_EQ(c.button->findColour(juce::TextButton::buttonColourId), c.fill);
        EXPECT_EQ(c.button->findColour(juce::TextButton::textColourOffId), c.textColour);
    }
    // The tabs work as one switch. Sharing radio group 1, turning one on turns the other off, and
    // without toggling on click a press would leave the state as it was. A tab that is on swaps to
    // background-coloured text on accent.
    for (auto* tab : {&e.joinTab, &e.createTab})
    {
        EXPECT_EQ(tab->findColour(juce::TextButton::buttonOnColourId), Palette::accent);
        EXPECT_EQ(tab->findColour(juce::TextButton::textColourOnId), Palette::background);
        EXPECT_EQ(tab->getRadioGroupId(), 1);
        EXPECT_TRUE(tab->getClickingTogglesState());
    }
    // The joined edges face each other, Join on the left and Create on the right, so the pair is
    // drawn as one bar.
    EXPECT_TRUE(e.joinTab.isConnectedOnRight());
    EXPECT_TRUE(e.createTab.isConnectedOnLeft());
    // Join is the mode an editor starts in, which is why hintLabel above is expected with the join
    // wording.
    EXPECT_TRUE(e.joinTab.getToggleState());
    EXPECT_FALSE(e.createTab.getToggleState());

    for (auto* t : {&e.listenToggle, &e.muteToggle, &e.skipTlsToggle, &e.askToggle, &e.verboseToggle})
    {
        EXPECT_EQ(t->findColour(juce::ToggleButton::textColourId), Palette::mutedText);
        EXPECT_EQ(t->findColour(juce::ToggleButton::tickColourId), Palette::accent);
    }
    EXPECT_EQ(e.listenToggle.getButtonText(), "Listen to room streams");
    EXPECT_EQ(e.muteToggle.getButtonText(), "Mute my audio (don't send)");
    EXPECT_EQ(e.skipTlsToggle.getButtonText(), "Skip TLS certificate verification (troubleshooting)");
    EXPECT_EQ(e.askToggle.getButtonText(), "Ask before receiving files");
    EXPECT_EQ(e.verboseToggle.getButtonText(), "Verbose");

    for (auto* f : {&e.roomCodeEditor, &e.nameEditor, &e.serverEditor})
    {
        EXPECT_EQ(f->findColour(juce::TextEditor::backgroundColourId), Palette::surface);
        EXPECT_EQ(f->findColour(juce::TextEditor::outlineColourId), Palette::border);
        EXPECT_EQ(f->findColour(juce::TextEditor::textColourId), Palette::text);
    }
    // Placeholders, shown only while a field is empty. The example code has spaces between its
    // words, as codes are displayed; the stored form has hyphens.
    EXPECT_EQ(e.roomCodeEditor.getTextToShowWhenEmpty(), "apple oak wave");
    EXPECT_EQ(e.nameEditor.getTextToShowWhenEmpty(), "Your name");
    // Compared with the configured address instead of a literal, so a build with another default
    // server passes too.
    EXPECT_EQ(e.serverEditor.getTextToShowWhenEmpty(), juce::String(lumbrane::builtInServerUrl()));

    EXPECT_TRUE(e.logView.isMultiLine());
    EXPECT_TRUE(e.logView.isReadOnly());
    // This concerns drawing only. The view still has a caret position, and the log refresh depends
    // on it.
    EXPECT_FALSE(e.logView.isCaretVisible());
    EXPECT_FLOAT_EQ(e.logView.getFont().getHeight(), 11.0f);
    EXPECT_EQ(e.logView.getFont().getTypefaceName(), juce::Font::getDefaultMonospacedFontName());
    EXPECT_EQ(e.logView.findColour(juce::TextEditor::textColourId), Palette::mutedText);

    for (auto* b : {&e.sendFileButton, &e.folderButton, &e.advancedHeader, &e.diagnosticsHeader, &e.aboutHeader})
    {
        EXPECT_EQ(b->textColour, Palette::accent);
        // Converting to bool proves that an icon is set, not which one; the button text in the
        // message tells the five apart.
        EXPECT_TRUE(static_cast<bool>(b->icon)) << b->getButtonText();
    }
    EXPECT_EQ(e.sendFileButton.style, lumbrane::ui::IconTextButton::filled);
    EXPECT_EQ(e.folderButton.style, lumbrane::ui::IconTextButton::filled);
    EXPECT_EQ(e.advancedHeader.style, lumbrane::ui::IconTextButton::flat);
    EXPECT_EQ(e.projectLink.findColour(juce::HyperlinkButton::textColourId), Palette::accent);

    EXPECT_EQ(e.qualityBox.getNumItems(), 5);
    // Each item id is the bitrate in bits per second, and the text has to agree with it: 96000 /
    // 1000 gives "96 kbps", 320000 / 1000 gives "320 kbps".
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(e.qualityBox.getItemText(i), juce::String(e.qualityBox.getItemId(i) / 1000) + " kbps");
    EXPECT_EQ(e.qualityBox.getItemId(0), 96000);
    EXPECT_EQ(e.qualityBox.getItemId(4), 320000);
    // Items are looked up by index here, from 0. The later tests select by id, which is streamMode
    // + 1, because a combo box keeps id 0 for no selection.
    EXPECT_EQ(e.latencyBox.getItemText(0), "Compatible (20 ms)");
    EXPECT_EQ(e.latencyBox.getItemText(1), "Low Latency (10 ms)");
    EXPECT_EQ(e.latencyBox.getItemText(2), "Ultra Low (5 ms)");
    // This limit is why a stored 2.0 and a set value of 9.0 both end at 1.5 in the tests below.
    EXPECT_EQ(e.volumeSlider.getMaximum(), 1.5);
    EXPECT_EQ(e.volumeSlider.getInterval(), 0.01);
    EXPECT_EQ(e.volumeSlider.getTextBoxPosition(), juce::Slider::NoTextBox);
    // Together with the step of 5 this makes 37 appear as 35 and 400 as 150 in the tests below.
    EXPECT_EQ(e.jitterSlider.getMaximum(), 150.0);
    EXPECT_EQ(e.jitterSlider.getInterval(), 5.0);
    EXPECT_EQ(e.jitterSlider.getTextBoxPosition(), juce::Slider::TextBoxRight);
    EXPECT_EQ(e.jitterSlider.getTextBoxWidth(), 56);
    EXPECT_EQ(e.jitterSlider.getTextBoxHeight(), 20);
    EXPECT_TRUE(e.jitterSlider.isTextBoxEditable());
    EXPECT_TRUE(e.latencyBox.isEnabled());
}

// Stored values the controls cannot show are clamped or snapped on screen; the processor keeps
// them until the user moves the control.
TEST_F(EditorControls, StoredValuesAreShownAsTheControlsPlaceThem)
{
    struct Case
    {
        int bitrate;
        // The combo box id is one higher: mode 1 selects id 2. Modes 5 and -1 would need ids 6 and
        // 0, which no item has, so nothing is selected.
        int streamMode;
        int jitter;
        float volume;
        int quality;  // selected id, 0 = none
        int latency;
        double jitterShown;
        double volumeShown;
        const char* jitterText;
    };
    // Jitter 37 is nearer to 35 than to 40, 38 is nearer to 40, and 400 is cut to 150. A volume of
    // 2.0 is shown as 1.5. The bitrate 192000 is not among the five items, so the quality box
    // stays without a selection.
    for (const auto& c : {
             Case{128000, 1, 37, 0.5f, 128000, 2, 35.0, 0.5, "35 ms"},
             Case{256000, 2, 38, 2.0f, 256000, 3, 40.0, 1.5, "40 ms"},
             Case{192000, 5, 400, 0.0f, 0, 0, 150.0, 0.0, "150 ms"},
             Case{96000, -1, 0, 1.0f, 96000, 0, 0.0, 1.0, "Auto"},
         })
    {
        SCOPED_TRACE(c.jitter);
        // All fields are set before openEditor(), since the controls are filled from them on
        // opening.
        processor->bitrate = c.bitrate;
        processor->streamMode = c.streamMode;
        processor->jitterTargetMs = c.jitter;
        processor->listenVolume = c.volume;
        processor->listenEnabled = true;
        processor->sendMuted = true;
        processor->requireApproval = false;
        processor->skipTlsVerify = true;
        processor->serverUrl = "ws://example.test/peerjs";
        processor->roomCode = "apple-oak-wave";
        auto& e = openEditor();
        EXPECT_EQ(e.qualityBox.getSelectedId(), c.quality);
        EXPECT_EQ(e.latencyBox.getSelectedId(), c.latency);
        EXPECT_EQ(e.jitterSlider.getValue(), c.jitterShown);
        EXPECT_EQ(e.jitterSlider.getTextFromValue(e.jitterSlider.getValue()), c.jitterText);
        EXPECT_DOUBLE_EQ(e.volumeSlider.getValue(), c.volumeShown);
        EXPECT_TRUE(e.listenToggle.getToggleState());
        EXPECT_TRUE(e.muteToggle.getToggleState());
        EXPECT_FALSE(e.askToggle.getToggleState());
        EXPECT_TRUE(e.skipTlsToggle.getToggleState());
        EXPECT_EQ(e.serverEditor.getText(), "ws://example.test/peerjs");
        // The hyphens of the stored code become spaces, the way a user would type it.
        EXPECT_EQ(e.roomCodeEditor.getText(), "apple oak wave");
        // Nothing was written back.
        EXPECT_EQ(processor->jitterTargetMs, c.jitter);
        EXPECT_EQ(processor->listenVolume, c.volume);
        EXPECT_EQ(processor->bitrate, c.bitrate);
        EXPECT_EQ(processor->streamMode, c.streamMode);
        // The write-back checks come before the close, so they speak for opening and displaying
        // alone.
        closeEditor();
    }
}

// A stream name counts as unset when it is empty or exactly "DAW Audio"; then the saved name is
// shown if there is one. Case matters: "daw audio" is taken as a chosen name and stays. Without a
// saved name the field shows the stream name as it is, even if empty.
TEST_F(EditorControls, NameFieldPrefersTheSavedNameOverAnUnsetOne)
{
    struct Case
    {
        const char* streamName;
        const char* saved;
        const char* shown;
    };
    for (const auto& c : {Case{"DAW Audio", "Mira", "Mira"}, Case{"", "Mira", "Mira"}, Case{"Bass", "Mira", "Bass"},
                          Case{"daw audio", "Mira", "daw audio"}, Case{"DAW Audio", "", "DAW Audio"},
                          Case{"", "", ""}})
    {
        SCOPED_TRACE(std::string(c.streamName) + "/" + c.saved);
        // An empty saved name is written like any other, which also replaces the "Mira" that the
        // row before left in the settings.
        processor->getSettingsFile().setValue("lastDisplayName", juce::String(c.saved));
        processor->streamName = c.streamName;
        auto& e = openEditor();
        EXPECT_EQ(e.nameEditor.getText(), c.shown);
        closeEditor();
    }
}

// There are two kinds of control. Volume, mute, listen, jitter and latency reach the processor as
// soon as they change, and the first four are checked in the engine as well. Bitrate, server
// address and the TLS switch stay in their controls until applySettingsToProcessor() copies them.
TEST_F(EditorControls, HandlersWriteThroughToProcessorAndEngine)
{
    auto& e = openEditor();
    auto& engine = processor->engine;

    // With a synchronous notification the handler has run by the time setValue returns.
    e.volumeSlider.setValue(0.73, juce::sendNotificationSync);
    EXPECT_FLOAT_EQ(processor->listenVolume, 0.73f);
    EXPECT_FLOAT_EQ(engine.getListenVolume(), 0.73f);
    // The slider limits the value before its handler reads it, so 9.0 is stored as 1.5.
    e.volumeSlider.setValue(9.0, juce::sendNotificationSync);
    EXPECT_FLOAT_EQ(processor->listenVolume, 1.5f);

    // Setting the state silently and calling the handler shows that it reads the button's current
    // state. The click after it shows that the button is connected to that handler, and turns the
    // toggle off again.
    e.muteToggle.setToggleState(true, juce::dontSendNotification);
    e.onMuteToggled();
    EXPECT_TRUE(processor->sendMuted);
    EXPECT_TRUE(engine.isSendMuted());
    e.muteToggle.triggerClick();
    editortest::pump(30ms);
    EXPECT_FALSE(processor->sendMuted);
    EXPECT_FALSE(engine.isSendMuted());

    e.listenToggle.triggerClick();
    editortest::pump(30ms);
    EXPECT_TRUE(processor->listenEnabled);
    EXPECT_TRUE(engine.isListenEnabled());
    e.listenToggle.triggerClick();
    editortest::pump(30ms);
    EXPECT_FALSE(processor->listenEnabled);
    EXPECT_FALSE(engine.isListenEnabled());

    // 42 snaps to the nearest step of 5, so 40 is what both sides receive.
    e.jitterSlider.setValue(42.0, juce::sendNotificationSync);
    EXPECT_EQ(processor->jitterTargetMs, 40);
    EXPECT_EQ(engine.getJitterTargetMs(), 40);

    e.latencyBox.setSelectedId(3, juce::sendNotificationSync);
    EXPECT_EQ(processor->streamMode, 2);
    e.latencyBox.setSelectedId(1, juce::sendNotificationSync);
    EXPECT_EQ(processor->streamMode, 0);

    // Read only when a connection starts.
    e.qualityBox.setSelectedId(96000, juce::sendNotificationSync);
    // The blanks around the address must be gone once it is applied; until then the processor's
    // field stays empty.
    e.serverEditor.setText("  ws://127.0.0.1:1/peerjs ", juce::sendNotification);
    e.skipTlsToggle.triggerClick();
    editortest::pump(30ms);
    // Still the value the processor began with, although the box already has 96000 selected.
    EXPECT_EQ(processor->bitrate, 256000);
    EXPECT_TRUE(processor->serverUrl.isEmpty());
    EXPECT_FALSE(processor->skipTlsVerify);

    // A name made of blanks counts as none, so streamName falls back to "DAW Audio" below.
    e.nameEditor.setText("  ", juce::dontSendNotification);
    e.applySettingsToProcessor();
    EXPECT_EQ(processor->bitrate, 96000);
    EXPECT_EQ(processor->serverUrl, "ws://127.0.0.1:1/peerjs");
    EXPECT_TRUE(processor->skipTlsVerify);
    EXPECT_EQ(processor->streamName, "DAW Audio");
    // Values that their own handlers have already written must come through the apply unchanged.
    EXPECT_EQ(processor->jitterTargetMs, 40);
    EXPECT_FALSE(processor->listenEnabled);

    // No selection: the defaults.
    e.qualityBox.setSelectedId(0, juce::dontSendNotification);
    e.latencyBox.setSelectedId(0, juce::dontSendNotification);
    e.applySettingsToProcessor();
    // Id 0 cannot be stored as it is: it would mean a bitrate of 0 and a mode of 0 - 1 = -1. Hence
    // the fallbacks 256000 and 0.
    EXPECT_EQ(processor->bitrate, 256000);
    EXPECT_EQ(processor->streamMode, 0);
}

// Typed into the jitter box as a user would: the slider snaps and limits what the text gives.
TEST_F(EditorControls, JitterTextTable)
{
    struct Case
    {
        const char* typed;
        double value;
        const char* shown;
    };
    auto& e = openEditor();
    // No row expects 60, so the first row cannot pass merely because the slider already stood at
    // 0.
    e.jitterSlider.setValue(60.0, juce::dontSendNotification);
    // Text beginning with "auto" in either case gives 0, as does text without a number. Fractions
    // count before snapping: 12.6 is nearer to 15 than to 10, whereas 12 would go to 10. Out of
    // range, 1000 ends at 150 and -20 at 0.
    for (const auto& c : {Case{"AUTO", 0.0, "Auto"}, Case{"auto mode", 0.0, "Auto"}, Case{"42", 40.0, "40 ms"},
                          Case{"1000", 150.0, "150 ms"}, Case{"abc", 0.0, "Auto"}, Case{"  35 ms", 35.0, "35 ms"},
                          Case{"Automatic", 0.0, "Auto"}, Case{"-20", 0.0, "Auto"}, Case{"12.6", 15.0, "15 ms"},
                          Case{"88", 90.0, "90 ms"}})
    {
        SCOPED_TRACE(c.typed);
        // Parsing and setting are separate steps, as when an edit in the text box is committed.
        // The synchronous notification also carries the value to the processor, checked last.
        e.jitterSlider.setValue(e.jitterSlider.getValueFromText(c.typed), juce::sendNotificationSync);
        EXPECT_EQ(e.jitterSlider.getValue(), c.value);
        EXPECT_EQ(e.jitterSlider.getTextFromValue(e.jitterSlider.getValue()), c.shown);
        EXPECT_EQ(processor->jitterTargetMs, static_cast<int>(c.value));
    }

    struct TextCase
    {
        double value;
        const char* text;
    };
    // The formatter is called directly, so it also gets values that lie off the slider's steps.
    // Zero and below read "Auto". Fractions are cut, not rounded: 149.9 gives "149 ms", and 0.5
    // gives "0 ms", not "Auto".
    for (const auto& c : {TextCase{0.0, "Auto"}, TextCase{-5.0, "Auto"}, TextCase{35.0, "35 ms"},
                          TextCase{149.9, "149 ms"}, TextCase{0.5, "0 ms"}})
        EXPECT_EQ(LumbraneVeltorEditor::jitterTextFromValue(c.value), c.text) << c.value;
}

// The stored form is lower case, with each run of spaces, hyphens and underscores reduced to one
// hyphen and none left at the ends. Separators alone give an empty code. A tab between letters is
// no separator and stays. The number of words is not checked, so one or five pass as well as
// three.
TEST_F(EditorControls, RoomCodeNormalisingTable)
{
    struct Case
    {
        const char* typed;
        const char* stored;
    };
    auto& e = openEditor();
    for (const auto& c : {Case{" Apple-OAK__wave ", "apple-oak-wave"}, Case{"Apple  OAK_wave", "apple-oak-wave"},
                          Case{"apple oak wave", "apple-oak-wave"}, Case{"apple-oak-wave", "apple-oak-wave"},
                          Case{"solo", "solo"}, Case{"one two three four five", "one-two-three-four-five"},
                          Case{"- _ -", ""}, Case{"", ""}, Case{"   ", ""}, Case{"a\tb c", "a\tb-c"}})
    {
        SCOPED_TRACE(c.typed);
        e.roomCodeEditor.setText(juce::String::fromUTF8(c.typed), juce::dontSendNotification);
        EXPECT_EQ(e.getNormalizedRoomCode(), juce::String::fromUTF8(c.stored));
    }
}

// Choosing the mode through the tabs changes the hint and the form; choosing the same one again
// changes nothing.
TEST_F(EditorControls, TabsSwitchTheHintAndTheForm)
{
    auto& e = openEditor();
    e.createTab.triggerClick();
    editortest::pump(30ms);
    EXPECT_EQ(e.hintLabel.getText(), "Generate a word code and share it with your friend");
    // The window height depends on the mode: 630 for create and 682 for join, a difference of 52.
    EXPECT_EQ(e.getHeight(), 630);
    // Clicking the tab that is already on must not turn it off; in a radio group only the other
    // tab does that.
    e.createTab.triggerClick();
    editortest::pump(30ms);
    EXPECT_TRUE(e.createTab.getToggleState());
    EXPECT_EQ(e.mode, LumbraneVeltorEditor::create);
    e.joinTab.triggerClick();
    editortest::pump(30ms);
    EXPECT_EQ(e.hintLabel.getText(), "Enter the three words your friend shared");
    EXPECT_EQ(e.getHeight(), 682);
    EXPECT_FALSE(e.createTab.getToggleState());
}

// The log is one shared instance whose verbosity outlives an editor, so a new editor has to take
// the state of its toggle from there. For the same reason the test puts the earlier setting back.
TEST_F(EditorControls, VerboseToggleStartsAsTheLogIs)
{
    auto& log = lumbrane::Log::instance();
    const bool was = log.isVerbose();
    // Both states are tried, as a toggle with a fixed starting state would match one of them.
    for (const bool verbose : {true, false})
    {
        log.setVerbose(verbose);
        auto& e = openEditor();
        EXPECT_EQ(e.verboseToggle.getToggleState(), verbose);
        closeEditor();
    }
    log.setVerbose(was);
}

}  // namespace
