/*
 * Builds the plug-in window's controls, decides which room form is showing, and lays out and
 * paints the single column. The constructor fills the controls from the processor's stored
 * settings, then lets updateHeight choose the size and starts the timer. Layout runs as a pair:
 * getDesiredHeight adds up the pixels the current state needs, and resized hands out the same
 * pixels from top to bottom, so a changed row height has to be changed in both. The form is worked
 * out afresh from the engine's status whenever it is needed, and resized records what it laid out
 * in laidOutForm so that followConnection can tell when the connection has moved on.
 */
#include "LumbraneVeltorEditor.h"

#include <algorithm>
#include <cmath>

#include "net/BuiltInConfig.h"
#include "net/Log.h"
#include "ui/IconPainter.h"
#include "ui/Palette.h"

using lumbrane::ui::Palette;

namespace {

// Applied on all four sides, so the 380-pixel window leaves 340 for controls, and 40 pixels of
// every height that getDesiredHeight returns are margin.
constexpr int margin = 20;
// Shared by layoutLabelledRow and the Downloads row, which is laid out by hand, so that their
// controls start at the same x.
constexpr int labelColumn = 90;
const char* const projectUrl = "https://lumbrane.org/veltor";

// Has the signature an IconPainter is called with, so the function itself can be passed to
// setIcon.
void paintSendFileIcon(juce::Graphics& g, juce::Rectangle<float> area, juce::Colour colour)
{
    lumbrane::ui::drawSendIcon(g, area, colour);
}

void paintFolderIcon(juce::Graphics& g, juce::Rectangle<float> area, juce::Colour colour)
{
    lumbrane::ui::drawFolderIcon(g, area, colour);
}

// A chevron for a section whose expanded flag was `expanded` when it was installed.
lumbrane::ui::IconPainter sectionChevron(bool expanded)
{
    // The flag is captured by value, so a painter keeps its direction for life. Changing a
    // section's flag alone leaves the old chevron in place; the section setters therefore install
    // a new painter each time.
    return [expanded](juce::Graphics& g, juce::Rectangle<float> area, juce::Colour colour) {
        if (expanded)
            lumbrane::ui::drawChevronDownIcon(g, area, colour);
        else
            lumbrane::ui::drawChevronRightIcon(g, area, colour);
    };
}

lumbrane::ui::IconPainter paintAdvancedChevron(bool expanded) { return sectionChevron(expanded); }
lumbrane::ui::IconPainter paintDiagnosticsChevron(bool expanded) { return sectionChevron(expanded); }
lumbrane::ui::IconPainter paintAboutChevron(bool expanded) { return sectionChevron(expanded); }

void styleLabel(juce::Label& label, float height, juce::Colour colour, bool bold = false)
{
    label.setFont(juce::Font(height, bold ? juce::Font::bold : juce::Font::plain));
    label.setColour(juce::Label::textColourId, colour);
}

void styleTextField(juce::TextEditor& field, const juce::String& whenEmpty)
{
    field.setColour(juce::TextEditor::backgroundColourId, Palette::surface);
    field.setColour(juce::TextEditor::outlineColourId, Palette::border);
    field.setColour(juce::TextEditor::textColourId, Palette::text);
    field.setTextToShowWhenEmpty(whenEmpty, Palette::mutedText);
}

void styleToggle(juce::ToggleButton& toggle)
{
    toggle.setColour(juce::ToggleButton::textColourId, Palette::mutedText);
    toggle.setColour(juce::ToggleButton::tickColourId, Palette::accent);
}

void styleButton(juce::TextButton& button, juce::Colour fill, juce::Colour text)
{
    button.setColour(juce::TextButton::buttonColourId, fill);
    button.setColour(juce::TextButton::textColourOffId, text);
}

// Call this on a button that already has its text and handler. Both tabs share radio group 1, so
// switching one on switches its sibling off, and the on colours invert the off ones: accent fill
// with background-coloured text. The connected edge is the side where the two tabs touch.
void styleTab(juce::TextButton& tab, int connectedEdge)
{
    styleButton(tab, Palette::surface, Palette::accent);
    tab.setColour(juce::TextButton::buttonOnColourId, Palette::accent);
    tab.setColour(juce::TextButton::textColourOnId, Palette::background);
    tab.setConnectedEdges(connectedEdge);
    tab.setRadioGroupId(1);
    tab.setClickingTogglesState(true);
}

// Rows and columns cut from an area; a cut never takes more than what remains.
juce::Rectangle<int> takeTop(juce::Rectangle<int>& area, int h)
{
    // The cut also shrinks the caller's area, which is how successive calls walk down the column.
    // With 10 pixels left and 24 asked for, this row gets 10 and the following ones get 0, never a
    // negative height.
    return area.removeFromTop(std::min(h, area.getHeight()));
}

juce::Rectangle<int> takeLeft(juce::Rectangle<int>& area, int w)
{
    return area.removeFromLeft(std::min(w, area.getWidth()));
}

// Cuts from the far edge. Callers take the fixed-width right-hand control first and give what is
// left to the stretching one, as the listen row does with its slider and toggle.
juce::Rectangle<int> takeRight(juce::Rectangle<int>& area, int w)
{
    return area.removeFromRight(std::min(w, area.getWidth()));
}

}  // namespace

// Every control is created and made visible here, whatever the form; the section setters and
// resized then hide what does not apply. Initial values are set without notification, so opening
// the window does not run handlers as if the user had changed something.
LumbraneVeltorEditor::LumbraneVeltorEditor(LumbraneVeltorProcessor& processor)
    : juce::AudioProcessorEditor(processor), pluginProcessor(processor), sendFileButton("Send File", lumbrane::ui::IconTextButton::filled),
      advancedHeader("Advanced", lumbrane::ui::IconTextButton::flat), folderButton("Folder", lumbrane::ui::IconTextButton::filled),
      diagnosticsHeader("Diagnostics", lumbrane::ui::IconTextButton::flat), aboutHeader("About", lumbrane::ui::IconTextButton::flat)
{
    setLookAndFeel(&lookAndFeel);
    // This already runs resized once, before the controls have their text. The 560 is only a
    // starting height; updateHeight replaces it at the end of the constructor.
    setSize(editorWidth, 560);

    auto& p = pluginProcessor;
    auto& engine = p.engine;
    const auto muted = Palette::mutedText;

    const auto label = [this](juce::Label& l, const juce::String& text, float height, juce::Colour colour,
                              bool bold = false) {
        l.setText(text, juce::dontSendNotification);
        styleLabel(l, height, colour, bold);
        addAndMakeVisible(l);
    };
    const auto button = [this](juce::TextButton& b, const juce::String& text, juce::Colour fill, juce::Colour textColour,
                               std::function<void()> onClick) {
        b.setButtonText(text);
        styleButton(b, fill, textColour);
        b.onClick = std::move(onClick);
        addAndMakeVisible(b);
    };
    // The state goes in before the handler and without notification, so restoring a stored setting
    // never counts as a click.
    const auto toggle = [this](juce::ToggleButton& t, const juce::String& text, bool state,
                               std::function<void()> onClick) {
        t.setButtonText(text);
        styleToggle(t);
        t.setToggleState(state, juce::dontSendNotification);
        t.onClick = std::move(onClick);
        addAndMakeVisible(t);
    };
    const auto field = [this](juce::TextEditor& f, const juce::String& whenEmpty, const juce::String& text) {
        styleTextField(f, whenEmpty);
        f.setText(text, juce::dontSendNotification);
        addAndMakeVisible(f);
    };
    const auto iconButton = [this](lumbrane::ui::IconTextButton& b, lumbrane::ui::IconPainter icon,
                                   std::function<void()> onClick) {
        b.textColour = Palette::accent;
        b.setIcon(std::move(icon));
        b.onClick = std::move(onClick);
        addAndMakeVisible(b);
    };

    label(titleLabel, "Lumbrane Veltor", 20.0f, Palette::accent, true);

    button(joinTab, "Join Room", Palette::surface, Palette::accent, [this] { onJoinTabClicked(); });
    styleTab(joinTab, juce::Button::ConnectedOnRight);
    // Has to agree with the initial value of mode, which is join; resized goes by mode and not by
    // the tabs' toggle states.
    joinTab.setToggleState(true, juce::dontSendNotification);
    button(createTab, "Create Room", Palette::surface, Palette::accent, [this] { onCreateTabClicked(); });
    styleTab(createTab, juce::Button::ConnectedOnLeft);
    createTab.setToggleState(false, juce::dontSendNotification);

    label(hintLabel, "Enter the three words your friend shared", 12.0f, muted);
    hintLabel.setJustificationType(juce::Justification::centred);
    label(roomCodeLabel, "Room code", 12.0f, muted);
    field(roomCodeEditor, "apple oak wave", shownRoomCode(p.roomCode));
    label(nameLabel, "Display Name", 12.0f, muted);
    field(nameEditor, "Your name", {});
    button(connectButton, "Connect", Palette::accent, Palette::background, [this] { onConnectClicked(); });
    button(createButton, "Create Room", Palette::accent, Palette::background, [this] { onCreateRoomClicked(); });

    label(connectedCodeLabel, "Connected room code:", 12.0f, muted);
    label(roomCodeDisplay, {}, 24.0f, Palette::accent, true);
    button(copyButton, "Copy", Palette::surface, Palette::text, [this] { onCopyRoomCodeClicked(); });
    button(disconnectButton, "Disconnect", Palette::surface, Palette::accent, [this] { onDisconnectClicked(); });

    label(statusLabel, "Not connected", 12.0f, muted);
    addAndMakeVisible(presencePanel);

    toggle(listenToggle, "Listen to room streams", p.listenEnabled, [this] { onListenToggled(); });
    volumeSlider.setSliderStyle(juce::Slider::LinearHorizontal);
    volumeSlider.setTextBoxStyle(juce::Slider::NoTextBox, false, 0, 0);
    volumeSlider.setRange(0.0, 1.5, 0.01);
    // Set before onValueChange is attached, so the stored volume is not reported back as a change.
    // The slider limits it to its range: a stored 2.0 would show as 1.5.
    volumeSlider.setValue(p.listenVolume, juce::dontSendNotification);
    volumeSlider.onValueChange = [this] { onVolumeChanged(); };
    addAndMakeVisible(volumeSlider);
    label(statsLabel, {}, 11.0f, muted);
    toggle(muteToggle, "Mute my audio (don't send)", p.sendMuted, [this] { onMuteToggled(); });

    label(fileTransferLabel, "File transfer", 12.0f, muted);
    iconButton(sendFileButton, paintSendFileIcon, [this] { onSendFileClicked(); });
    sendFileButton.setEnabled(engine.isConnected());  // as the timer keeps it, from the first paint
    addAndMakeVisible(transferList);

    iconButton(advancedHeader, paintAdvancedChevron(false), [this] { onAdvancedHeaderClicked(); });
    label(qualityLabel, "Quality", 12.0f, muted);
    // The item id is the bit rate itself, so the stored rate selects its entry directly: 128000
    // reads "128 kbps". A stored rate outside this list matches no item and leaves the box without
    // a selection.
    for (const int rate : {96000, 128000, 160000, 256000, 320000})
        qualityBox.addItem(juce::String(rate / 1000) + " kbps", rate);
    qualityBox.setColour(juce::ComboBox::backgroundColourId, Palette::surface);
    qualityBox.setSelectedId(p.bitrate, juce::dontSendNotification);
    addAndMakeVisible(qualityBox);

    label(latencyLabel, "Latency mode", 12.0f, muted);
    latencyBox.addItem("Compatible (20 ms)", 1);
    latencyBox.addItem("Low Latency (10 ms)", 2);
    latencyBox.addItem("Ultra Low (5 ms)", 3);
    latencyBox.setColour(juce::ComboBox::backgroundColourId, Palette::surface);
    // JUCE keeps id 0 for "nothing selected", so ids run one above the stream mode: mode 0 is id 1
    // (20 ms) and mode 2 is id 3 (5 ms). Code that reads the box back has to subtract the one
    // again.
    latencyBox.setSelectedId(p.streamMode + 1, juce::dontSendNotification);
    latencyBox.onChange = [this] { onLatencyModeChanged(); };
    addAndMakeVisible(latencyBox);

    label(jitterLabel, "Jitter buffer", 12.0f, muted);
    jitterSlider.setSliderStyle(juce::Slider::LinearHorizontal);
    jitterSlider.setTextBoxStyle(juce::Slider::TextBoxRight, false, 56, 20);
    // Steps of 5 from 0 to 150; a stored 52 snaps to 50 when it is set below.
    jitterSlider.setRange(0.0, 150.0, 5.0);
    jitterSlider.textFromValueFunction = [](double value) { return jitterTextFromValue(value); };
    jitterSlider.valueFromTextFunction = [](const juce::String& text) { return jitterValueFromText(text); };
    jitterSlider.setColour(juce::Slider::textBoxTextColourId, muted);
    jitterSlider.setColour(juce::Slider::textBoxOutlineColourId, Palette::border);
    jitterSlider.setValue(p.jitterTargetMs, juce::dontSendNotification);
    // The text box existed before the text functions were attached, and setting a value equal to
    // the current one does not redraw it. Without this call, a stored 0 could keep the slider's
    // default wording.
    jitterSlider.updateText();
    jitterSlider.onValueChange = [this] { onJitterChanged(); };
    addAndMakeVisible(jitterSlider);

    label(downloadsLabel, "Downloads", 12.0f, muted);
    iconButton(folderButton, paintFolderIcon, [this] { onChooseFolderClicked(); });
    label(serverLabel, "Signaling server (blank = default)", 11.0f, muted);
    // The built-in address appears only as placeholder text, so the field's own text stays empty
    // until a server has been stored or typed.
    field(serverEditor, juce::String(lumbrane::builtInServerUrl()), p.serverUrl);
    toggle(skipTlsToggle, "Skip TLS certificate verification (troubleshooting)", p.skipTlsVerify, {});
    toggle(askToggle, "Ask before receiving files", p.requireApproval, [this] { onAskBeforeReceivingToggled(); });

    iconButton(diagnosticsHeader, paintDiagnosticsChevron(false), [this] { onDiagnosticsHeaderClicked(); });
    button(captureButton, "Capture 15 s", Palette::surface, Palette::accent, [this] { onCaptureClicked(); });
    button(saveWavButton, "Save WAV", Palette::surface, Palette::accent, [this] { onSaveWavClicked(); });
    // A new editor starts with an empty capture result, so there is nothing to save or copy yet.
    saveWavButton.setEnabled(false);
    button(copyStatsButton, "Copy stats", Palette::surface, Palette::accent, [this] { onCopyStatsClicked(); });
    copyStatsButton.setEnabled(false);
    label(captureStatusLabel, {}, 11.0f, muted);
    button(showLogButton, "Show log", Palette::surface, muted, [this] { onShowLogClicked(); });
    button(copyLogButton, "Copy log", Palette::surface, muted, [this] { onCopyLogClicked(); });
    // Read from the shared Log instance and not from the processor, so the box shows the setting
    // as it stands when the window opens.
    toggle(verboseToggle, "Verbose", lumbrane::Log::instance().isVerbose(), [this] { onVerboseToggled(); });

    logView.setMultiLine(true, true);
    logView.setReadOnly(true);
    logView.setScrollbarsShown(true);
    logView.setCaretVisible(false);
    logView.setFont(juce::Font(juce::Font::getDefaultMonospacedFontName(), 11.0f, juce::Font::plain));
    logView.setColour(juce::TextEditor::backgroundColourId, Palette::surface);
    logView.setColour(juce::TextEditor::outlineColourId, Palette::border);
    logView.setColour(juce::TextEditor::textColourId, muted);
    addAndMakeVisible(logView);

    iconButton(aboutHeader, paintAboutChevron(false), [this] { onAboutHeaderClicked(); });
    label(aboutLabel, "Lumbrane Veltor\nVersion 0.10.0", 12.0f, muted);
    aboutLabel.setJustificationType(juce::Justification::topLeft);
    projectLink.setButtonText("Project page");
    projectLink.setURL(juce::URL(projectUrl));
    projectLink.setFont(juce::Font(12.0f, juce::Font::plain), false, juce::Justification::centredLeft);
    projectLink.setColour(juce::HyperlinkButton::textColourId, Palette::accent);
    addAndMakeVisible(projectLink);

    // The saved name stands in for an unset or default one.
    juce::String name = p.streamName;
    // If no name was saved either, the value stays as it was: "DAW Audio" is shown as it is, and
    // an empty one leaves the "Your name" placeholder visible.
    if (name.isEmpty() || name == "DAW Audio")
        if (const auto saved = p.getLastDisplayName(); saved.isNotEmpty())
            name = saved;
    nameEditor.setText(name, juce::dontSendNotification);

    // Holds a reference to the engine, which belongs to the processor and so outlives its editor.
    // The hosting flag is read once and picks the status to go with it; a reader needs that flag
    // to know whether the number is a host or a client status.
    presenceSource = [&engine] {
        PresenceReading reading;
        reading.hosting = engine.isHosting();
        reading.status = reading.hosting ? engine.getRoomHost().status.load() : engine.getRoomClient().status.load();
        reading.entries = engine.getPeers();
        return reading;
    };

    refreshTransferList();

    // Hides the section's controls, which were all made visible above. It also runs updateHeight,
    // so the window may already change size here.
    setAdvancedExpanded(false);
    setDiagnosticsExpanded(false);
    // The same steps as setAboutExpanded(false) without its updateHeight, since one follows below
    // once the rest of the state is in place.
    aboutExpanded = false;
    aboutHeader.setIcon(paintAboutChevron(false));
    aboutLabel.setVisible(false);
    projectLink.setVisible(false);

    // An editor opened on a running connection shows it as it stands.
    latencyBox.setEnabled(!connectionUnderWay());
    if (showsConnectedForm())
        roomCodeDisplay.setText(shownRoomCode(liveRoomCode()), juce::dontSendNotification);

    updateHeight();
    // 33 ms gives about 30 ticks a second. Started last, when every control the timer may touch
    // has its first value.
    startTimer(timerIntervalMs);
}

LumbraneVeltorEditor::~LumbraneVeltorEditor()
{
    // JUCE requires that no component still refers to a look-and-feel when it is destroyed. The
    // lookAndFeel member goes before the Component base class does, so the editor has to let go of
    // it here; the child controls are declared after it and are gone by then.
    setLookAndFeel(nullptr);
}

// The two sides differ on purpose: a host that is still connecting counts as connected, while a
// client has to have arrived. The peer count keeps the form up for a host whose status is neither
// connecting nor hosting but which still has members.
bool LumbraneVeltorEditor::showsConnectedForm() const
{
    auto& engine = pluginProcessor.engine;
    if (engine.isHosting())
    {
        const auto& host = engine.getRoomHost();
        const int status = host.status.load();
        return status == static_cast<int>(lumbrane::RoomHost::Status::connecting) ||
               status == static_cast<int>(lumbrane::RoomHost::Status::hosting) || host.peerCount.load() > 0;
    }
    return engine.getRoomClient().status.load() == static_cast<int>(lumbrane::RoomClient::Status::connected);
}

// A host's status is compared with the client's constants as well, so the answer for a hosted room
// relies on both enums numbering these states alike. Peers are not considered: a host in trouble
// with members left shows the connected form, yet its latency box is enabled.
bool LumbraneVeltorEditor::connectionUnderWay() const
{
    auto& engine = pluginProcessor.engine;
    const int status = engine.isHosting() ? engine.getRoomHost().status.load() : engine.getRoomClient().status.load();
    return status == static_cast<int>(lumbrane::RoomClient::Status::connecting) ||
           status == static_cast<int>(lumbrane::RoomClient::Status::connected);
}

bool LumbraneVeltorEditor::joinUnderWay() const
{
    auto& engine = pluginProcessor.engine;
    return !engine.isHosting() &&
           engine.getRoomClient().status.load() == static_cast<int>(lumbrane::RoomClient::Status::connecting);
}

// Both tests load the status anew. If a client connects between them, neither holds and the result
// is notConnected for that one call; the next tick's comparison in followConnection corrects it.
LumbraneVeltorEditor::Form LumbraneVeltorEditor::currentForm() const
{
    if (showsConnectedForm())
        return Form::connected;
    return joinUnderWay() ? Form::joining : Form::notConnected;
}

void LumbraneVeltorEditor::followConnection(bool presenceTick)
{
    latencyBox.setEnabled(!connectionUnderWay());
    // A join that fails or is given up ends without a height change: lay the form out anew at
    // once. To or from the connected form the member list changes the height too, so that
    // waits for the presence tick and is laid out once.
    const auto form = currentForm();
    // laidOutForm changes only in resized. A change that is held back for the presence tick
    // therefore still differs on the following ticks and is not lost.
    if (form == laidOutForm)
        return;
    const bool withMembers = form == Form::connected || laidOutForm == Form::connected;
    if (!withMembers || presenceTick)
        updateHeight();
}

// Depends only on state, not on the current size. Join form, outside a room, all sections closed:
// 302 + 554 + 22 - 226 - 56 + 86 = 682. Every term mirrors rows that resized lays out.
int LumbraneVeltorEditor::getDesiredHeight() const
{
    // Covers the margins (40), title and gap (38) and the form's rows: 106 when connected, 172 for
    // create, 224 for join. The 52 between the last two is the room code's label, field and gap.
    const int formPart = showsConnectedForm() ? 184 : (mode == create ? 250 : 302);
    int panelPart = 554;
    // Reads the panel's own fields, so inRoom and entries have to be up to date before
    // updateHeight is called.
    if (presencePanel.inRoom)
    {
        const int n = static_cast<int>(presencePanel.entries.size());
        // Five members get a row each, and any number beyond that shares one more: 3 members add
        // 66 pixels, 7 add 22 * 6 = 132.
        panelPart = 560 + 22 * (std::min(n, 5) + (n > 5 ? 1 : 0));
    }
    // Closed, only the 22-pixel header counts. Showing the log adds 220, its 6-pixel gap plus the
    // 214-pixel view.
    const int diagnosticsPart = !diagnosticsExpanded ? 22 : (logShown ? 334 : 114);
    // The panel part assumes Advanced is open and the 86 assumes About is open, so a closed
    // section is subtracted. The 30 that remains for a closed About is its gap and header.
    return formPart + panelPart + diagnosticsPart - (advancedExpanded ? 0 : 226) - (aboutExpanded ? 0 : 56) + 86;
}

void LumbraneVeltorEditor::updateHeight()
{
    // The connection may change between working out the height and laying the form out (a
    // room refused at once): then the form laid out wants another height, so go again.
    bool sizeChanged = false;
    // setSize runs resized before it returns, so the check at the end of each pass sees the state
    // after layout. Three passes bound the loop in case the height never settles, for instance
    // when the size asked for is not granted.
    for (int pass = 0; pass < 3; ++pass)
    {
        const int height = getDesiredHeight();
        // JUCE does not call resized when the size stays the same, so it is called directly. Going
        // from joining back to the join form is such a case: both are 302 tall, but the buttons
        // differ.
        if (getHeight() == height)
            resized();  // the form may have changed at the same height
        else
        {
            setSize(getWidth(), height);
            sizeChanged = true;
        }
        if (getHeight() == getDesiredHeight())
            break;
    }
    if (!sizeChanged)
        return;
    // The host's window follows the new size a moment later, and an X server may leave the
    // strip it grew by unpainted when sizes change quickly; paint the whole window once more.
    juce::Component::SafePointer<juce::Component> self(this);
    // The editor may be closed within these 150 ms; the safe pointer is then null and the callback
    // does nothing.
    juce::Timer::callAfterDelay(150, [self] {
        if (self != nullptr)
            if (auto* top = self->getTopLevelComponent())
                top->repaint();
    });
}

// The flag has to be set before updateHeight, which reads it for both height and layout. Hiding
// the controls is needed too: resized does not place those of a closed section, so they would stay
// at their old positions over whatever moves up.
void LumbraneVeltorEditor::setAdvancedExpanded(bool on)
{
    advancedExpanded = on;
    advancedHeader.setIcon(paintAdvancedChevron(on));
    for (auto* c : std::initializer_list<juce::Component*>{&qualityLabel, &qualityBox, &latencyLabel, &latencyBox,
                                                           &jitterLabel, &jitterSlider, &downloadsLabel, &folderButton,
                                                           &serverLabel, &serverEditor, &skipTlsToggle, &askToggle})
        c->setVisible(on);
    updateHeight();
}

void LumbraneVeltorEditor::setDiagnosticsExpanded(bool on)
{
    diagnosticsExpanded = on;
    diagnosticsHeader.setIcon(paintDiagnosticsChevron(on));
    for (auto* c : std::initializer_list<juce::Component*>{&captureButton, &saveWavButton, &copyStatsButton,
                                                           &captureStatusLabel, &showLogButton, &copyLogButton,
                                                           &verboseToggle})
        c->setVisible(on);
    // The log needs both flags. logShown is left alone when the section closes, so reopening
    // Diagnostics brings the log back if it was showing.
    logView.setVisible(on && logShown);
    updateHeight();
}

void LumbraneVeltorEditor::setAboutExpanded(bool on)
{
    aboutExpanded = on;
    aboutHeader.setIcon(paintAboutChevron(on));
    aboutLabel.setVisible(on);
    projectLink.setVisible(on);
    updateHeight();
}

void LumbraneVeltorEditor::onAdvancedHeaderClicked() { setAdvancedExpanded(!advancedExpanded); }
void LumbraneVeltorEditor::onDiagnosticsHeaderClicked() { setDiagnosticsExpanded(!diagnosticsExpanded); }
void LumbraneVeltorEditor::onAboutHeaderClicked() { setAboutExpanded(!aboutExpanded); }

// The control gets everything right of the label column: 340 - 90 = 250 pixels at the normal
// width.
void LumbraneVeltorEditor::layoutLabelledRow(juce::Rectangle<int>& area, juce::Label& label, juce::Component& control)
{
    auto row = takeTop(area, 24);
    label.setBounds(takeLeft(row, labelColumn));
    control.setBounds(row);
}

void LumbraneVeltorEditor::resized()
{
    // Recorded first and used for the whole pass, so visibility and positions follow one reading
    // even if the connection changes meanwhile; updateHeight and followConnection catch such a
    // change afterwards.
    laidOutForm = currentForm();
    const bool connected = laidOutForm == Form::connected;
    // While a join tries, its action row offers to give it up instead of starting another.
    const bool joining = laidOutForm == Form::joining;
    for (auto* c : std::initializer_list<juce::Component*>{&joinTab, &createTab, &hintLabel, &nameLabel, &nameEditor})
        c->setVisible(!connected);
    for (auto* c : std::initializer_list<juce::Component*>{&roomCodeLabel, &roomCodeEditor})
        c->setVisible(!connected && mode == join);
    connectButton.setVisible(!connected && !joining && mode == join);
    createButton.setVisible(!connected && !joining && mode == create);
    for (auto* c : std::initializer_list<juce::Component*>{&connectedCodeLabel, &roomCodeDisplay, &copyButton})
        c->setVisible(connected);
    // One button serves both forms. While joining it reads "Cancel" and takes the place of the
    // connect and create buttons, which are hidden above; its click handler is the same either
    // way.
    disconnectButton.setVisible(connected || joining);
    disconnectButton.setButtonText(joining ? "Cancel" : "Disconnect");

    auto area = getLocalBounds().reduced(margin);
    if (area.getWidth() < 0)
        area.setWidth(0);
    const int w = area.getWidth();

    titleLabel.setBounds(takeTop(area, 30));
    takeTop(area, 8);

    if (!connected)
    {
        auto tabs = takeTop(area, 32);
        // Half of 340 is 170. The second tab takes the remainder and not another half, so an odd
        // width leaves no gap at the right edge.
        joinTab.setBounds(takeLeft(tabs, w / 2));
        createTab.setBounds(tabs);
        takeTop(area, 16);
        hintLabel.setBounds(takeTop(area, 20));
        takeTop(area, 8);
        if (mode == join)
        {
            roomCodeLabel.setBounds(takeTop(area, 16));
            roomCodeEditor.setBounds(takeTop(area, 28));
            takeTop(area, 8);
        }
        nameLabel.setBounds(takeTop(area, 16));
        nameEditor.setBounds(takeTop(area, 28));
        takeTop(area, 10);
        const auto action = takeTop(area, 32);
        (mode == join ? connectButton : createButton).setBounds(action);
        // Shares the action row's rectangle with a hidden button, so the form keeps its height
        // when a join starts or ends.
        if (joining)
            disconnectButton.setBounds(action);
        takeTop(area, 10);
    }
    else
    {
        connectedCodeLabel.setBounds(takeTop(area, 16));
        roomCodeDisplay.setBounds(takeTop(area, 32));
        takeTop(area, 16);
        auto buttons = takeTop(area, 32);
        disconnectButton.setBounds(takeLeft(buttons, 120));
        copyButton.setBounds(takeRight(buttons, 100));
        takeTop(area, 10);
    }

    // The meter is not a component: paint draws it straight into this rectangle, so it has to be
    // stored here for meterBars and paint to use.
    meterArea = takeTop(area, 26);
    takeTop(area, 8);
    statusLabel.setBounds(takeTop(area, 18));
    takeTop(area, 8);
    // The panel gives its own height here, while getDesiredHeight works it out from the member
    // count. The two have to agree, or the rows below are cut short or leave empty space.
    presencePanel.setBounds(takeTop(area, presencePanel.getPreferredHeight()));
    takeTop(area, 10);

    auto listenRow = takeTop(area, 22);
    volumeSlider.setBounds(takeRight(listenRow, 120));
    listenToggle.setBounds(listenRow);
    statsLabel.setBounds(takeTop(area, 16));
    takeTop(area, 4);
    muteToggle.setBounds(takeTop(area, 22));
    takeTop(area, 10);

    auto fileRow = takeTop(area, 24);
    fileTransferLabel.setBounds(takeLeft(fileRow, 120));
    sendFileButton.setBounds(takeRight(fileRow, 96));
    takeTop(area, 6);
    transferList.setBounds(takeTop(area, 80));
    takeTop(area, 10);
    advancedHeader.setBounds(takeTop(area, 22));

    // A closed section takes no pixels, and its hidden controls keep their old bounds until it is
    // opened again.
    if (advancedExpanded)
    {
        takeTop(area, 4);
        layoutLabelledRow(area, qualityLabel, qualityBox);
        takeTop(area, 6);
        layoutLabelledRow(area, latencyLabel, latencyBox);
        takeTop(area, 6);
        layoutLabelledRow(area, jitterLabel, jitterSlider);
        takeTop(area, 6);
        auto folderRow = takeTop(area, 24);
        downloadsLabel.setBounds(takeLeft(folderRow, labelColumn));
        folderButton.setBounds(takeLeft(folderRow, 96));
        takeTop(area, 8);
        serverLabel.setBounds(takeTop(area, 15));
        serverEditor.setBounds(takeTop(area, 26));
        takeTop(area, 4);
        skipTlsToggle.setBounds(takeTop(area, 20));
        takeTop(area, 4);
        askToggle.setBounds(takeTop(area, 20));
    }

    takeTop(area, 8);
    diagnosticsHeader.setBounds(takeTop(area, 22));

    if (diagnosticsExpanded)
    {
        takeTop(area, 4);
        auto captureRow = takeTop(area, 28);
        captureButton.setBounds(takeLeft(captureRow, 96));
        takeLeft(captureRow, 6);
        saveWavButton.setBounds(takeLeft(captureRow, 90));
        takeLeft(captureRow, 6);
        copyStatsButton.setBounds(takeLeft(captureRow, 84));
        takeTop(area, 4);
        captureStatusLabel.setBounds(takeTop(area, 16));
        takeTop(area, 6);
        auto logRow = takeTop(area, 24);
        showLogButton.setBounds(takeLeft(logRow, 90));
        takeLeft(logRow, 8);
        copyLogButton.setBounds(takeLeft(logRow, 90));
        takeLeft(logRow, 8);
        verboseToggle.setBounds(logRow);
        if (logShown)
        {
            takeTop(area, 6);
            // With the gap above, this uses the 220 pixels that getDesiredHeight adds when the log
            // is shown.
            logView.setBounds(takeTop(area, 214));
        }
    }

    takeTop(area, 8);
    aboutHeader.setBounds(takeTop(area, 22));

    // 4 + 34 + 18 = 56, the amount getDesiredHeight subtracts while this section is closed.
    if (aboutExpanded)
    {
        takeTop(area, 4);
        aboutLabel.setBounds(takeTop(area, 34));
        projectLink.setBounds(takeTop(area, 18));
    }
}

// Turns the two input levels into bar sizes inside meterArea. At 340 by 26 pixels each bar is 13 -
// 3 = 10 tall and at most 336 wide, so a level of 0.5 gives 168. The lower bounds of 0 cover an
// area too small for any bar.
LumbraneVeltorEditor::MeterBars LumbraneVeltorEditor::meterBars() const
{
    MeterBars bars;
    const int half = meterArea.getHeight() / 2;
    bars.height = std::max(half - 3, 0);
    const int fullWidth = std::max(meterArea.getWidth() - 4, 0);
    for (int i = 0; i < 2; ++i)
    {
        float level = pluginProcessor.engine.getInputLevel(i);
        // NaN would pass through clamp and has no meaningful rounding to a pixel width, so
        // anything not finite counts as silence. A level above 1, say 1.7, becomes a full bar and
        // is marked hot.
        level = std::isfinite(level) ? std::clamp(level, 0.0f, 1.0f) : 0.0f;
        bars.width[i] = std::max(static_cast<int>(std::lround(fullWidth * level)), 0);
        bars.hot[i] = level > 0.98f;
    }
    return bars;
}

void LumbraneVeltorEditor::paint(juce::Graphics& g)
{
    g.fillAll(Palette::background);

    g.setColour(Palette::surface);
    g.fillRoundedRectangle(meterArea.toFloat(), 4.0f);

    const auto bars = meterBars();
    const int half = meterArea.getHeight() / 2;
    for (int i = 0; i < 2; ++i)
    {
        g.setColour(bars.hot[i] ? Palette::meterHot : Palette::accent);
        // Bar i starts 2 + i * 14 pixels below the top of a 26-pixel meter, so the bars cover 2 to
        // 12 and 16 to 26.
        g.fillRoundedRectangle(juce::Rectangle<int>(meterArea.getX() + 2, meterArea.getY() + 2 + i * (half + 1),
                                                    bars.width[i], bars.height)
                                   .toFloat(),
                               2.0f);
    }
}

// Draws nothing unless a drag is over the window. The overlay is inset by 6 pixels on each side,
// and its size stops at 0 for a window smaller than 12.
void LumbraneVeltorEditor::paintOverChildren(juce::Graphics& g)
{
    if (!dragHover)
        return;
    const auto overlay =
        juce::Rectangle<int>(6, 6, std::max(getWidth() - 12, 0), std::max(getHeight() - 12, 0)).toFloat();
    g.setColour(Palette::accent.withAlpha(Palette::dragOverlayAlpha));
    g.fillRoundedRectangle(overlay, 10.0f);
    g.setColour(Palette::accent);
    g.drawRoundedRectangle(overlay, 10.0f, 2.0f);
    g.setFont(juce::Font(16.0f, juce::Font::bold));
    g.drawText("Drop file to send", getLocalBounds(), juce::Justification::centred, false);
}

void LumbraneVeltorEditor::refreshTransferList()
{
    // The folder is worked out again on each refresh, so the list follows a changed download
    // setting.
    transferList.refresh(pluginProcessor.engine.getTransfers(), getDownloadFolder().getFullPathName());
}

juce::File LumbraneVeltorEditor::getDownloadFolder() const
{
    // A stored folder is returned without checking that it exists, so callers have to cope with
    // one that has gone. JUCE expects an absolute path here.
    if (pluginProcessor.downloadDir.isNotEmpty())
        return juce::File(pluginProcessor.downloadDir);
    const auto home = juce::File::getSpecialLocation(juce::File::userHomeDirectory);
    // With nothing stored, the home folder's Downloads is used only if it is already a directory;
    // otherwise the home folder itself is returned. Nothing is created here.
    if (const auto downloads = home.getChildFile("Downloads"); downloads.isDirectory())
        return downloads;
    return home;
}
