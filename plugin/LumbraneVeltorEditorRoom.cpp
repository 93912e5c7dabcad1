/*
 * Takes the user from the room form to a connection and back. Joining and creating both open the
 * display name dialog, whose close handler stores the name and calls startConnection; that copies
 * the controls to the processor and from there into the settings given to the engine. A Create
 * gets its code only after the engine has started, so the earlier form contents are kept for
 * followRoomCode to restore if the room fails. Live controls such as volume and jitter update the
 * processor and the engine together.
 */
#include "LumbraneVeltorEditor.h"

namespace {

const char* const defaultDisplayName = "DAW Audio";
constexpr int copiedTextMs = 1500;

}  // namespace

// Codes are stored with hyphens and shown with spaces: "red-green-blue" becomes "red green blue".
// getNormalizedRoomCode goes the other way, so the shown form can be typed or pasted back.
juce::String LumbraneVeltorEditor::shownRoomCode(const juce::String& stored)
{
    return stored.replace("-", " ");
}

void LumbraneVeltorEditor::onJoinTabClicked() { setRoomMode(join); }
void LumbraneVeltorEditor::onCreateTabClicked() { setRoomMode(create); }

void LumbraneVeltorEditor::setRoomMode(Mode m)
{
    if (mode == m)
        return;
    mode = m;
    hintLabel.setText(m == join ? "Enter the three words your friend shared"
                                : "Generate a word code and share it with your friend",
                      juce::dontSendNotification);
    updateHeight();
    repaint();
}

juce::String LumbraneVeltorEditor::getNormalizedRoomCode() const
{
    // Spaces, hyphens and underscores are all accepted between words: " Red_green  blue " ends up
    // as "red-green-blue".
    const auto text = roomCodeEditor.getText().trim().toLowerCase().replace("_", " ").replace("-", " ");
    juce::StringArray tokens;
    tokens.addTokens(text, " ", "");
    juce::StringArray words;
    // Doubled spaces yield empty tokens, which would otherwise leave doubled hyphens in the code.
    for (const auto& token : tokens)
        if (token.trim().isNotEmpty())
            words.add(token);
    return words.joinIntoString("-");
}

void LumbraneVeltorEditor::onConnectClicked()
{
    if (getNormalizedRoomCode().isEmpty())
    {
        statusLabel.setText("Enter the room's three words", juce::dontSendNotification);
        return;
    }
    // Nothing connects yet; that happens in onDisplayNameDialogClosed unless the user cancels.
    showDisplayNameDialog(false);
}

void LumbraneVeltorEditor::onCreateRoomClicked() { showDisplayNameDialog(true); }

void LumbraneVeltorEditor::showDisplayNameDialog(bool createRoom)
{
    const auto typed = nameEditor.getText().trim();
    const auto saved = pluginProcessor.getLastDisplayName();
    // The starting name is what stands in the editor's field, then the saved name, then the
    // default.
    const auto start = typed.isNotEmpty() ? typed : (saved.isNotEmpty() ? saved : juce::String(defaultDisplayName));

    juce::String message = "This is the name others see in the room.";
    if (saved.isNotEmpty())
        message << " Skip to reuse your saved name.";
    auto* dialog = new juce::AlertWindow("Display name", message, juce::MessageBoxIconType::NoIcon, this);
    dialog->addTextEditor("name", start, {}, false);
    // The numbers given to the buttons come back as the dialog's result: 1 confirms, 2 skips and 0
    // cancels. Skip exists only when there is a saved name, so result 2 implies one.
    dialog->addButton(createRoom ? "Create" : "Join", 1, juce::KeyPress(juce::KeyPress::returnKey));
    if (saved.isNotEmpty())
        dialog->addButton("Skip", 2);
    dialog->addButton("Cancel", 0, juce::KeyPress(juce::KeyPress::escapeKey));
    // The window hands its focus to the first control in focus order, which would be a button
    // (typed text lost, Return answering with the starting name): the field goes first, so it
    // takes the focus however late the window itself gets it, with its text selected.
    for (auto* child : dialog->getChildren())
        if (dynamic_cast<juce::Button*>(child) != nullptr)
            child->setExplicitFocusOrder(2);
    auto* field = dialog->getTextEditor("name");
    field->setExplicitFocusOrder(1);

    nameDialog = dialog;
    nameDialogCreatesRoom = createRoom;
    nameDialogSavedName = saved;
    juce::Component::SafePointer<LumbraneVeltorEditor> self(this);
    // The last argument makes JUCE delete the dialog once it is dismissed, so nothing here may
    // delete it. The callback runs before that, while the text can still be read.
    dialog->enterModalState(true, juce::ModalCallbackFunction::create([self](int result) {
                                if (self != nullptr)
                                    self->onDisplayNameDialogClosed(result);
                            }),
                            true);
    field->grabKeyboardFocus();
}

void LumbraneVeltorEditor::onDisplayNameDialogClosed(int result)
{
    const auto saved = nameDialogSavedName;
    const bool createRoom = nameDialogCreatesRoom;
    juce::String typed;
    if (nameDialog != nullptr)
        typed = nameDialog->getTextEditorContents("name").trim();
    // Cleared ahead of the cancel test, so that neither path keeps a reference to the closed
    // dialog.
    nameDialog = nullptr;
    if (result == 0)
        return;

    // A field with only spaces is empty after the trim and falls back to the saved name, then to
    // the default.
    juce::String name = result == 2 ? saved : typed;
    if (name.isEmpty())
        name = saved.isNotEmpty() ? saved : juce::String(defaultDisplayName);
    // The field has to be filled before startConnection, because applySettingsToProcessor reads
    // the name from it again and would overwrite streamName with the old text.
    nameEditor.setText(name, juce::dontSendNotification);
    pluginProcessor.streamName = name;
    pluginProcessor.setLastDisplayName(name);

    startConnection(createRoom);
}

void LumbraneVeltorEditor::applySettingsToProcessor()
{
    auto& p = pluginProcessor;
    p.serverUrl = serverEditor.getText().trim();
    p.skipTlsVerify = skipTlsToggle.getToggleState();
    const auto name = nameEditor.getText().trim();
    p.streamName = name.isNotEmpty() ? name : juce::String(defaultDisplayName);
    // The item ids are the bitrates themselves. JUCE reports 0 when nothing is selected, which
    // gives 256000.
    const int quality = qualityBox.getSelectedId();
    p.bitrate = quality >= 1 ? quality : 256000;
    // Ids start at 1 because 0 means no selection: ids 1, 2 and 3 stand for modes 0, 1 and 2, and
    // no selection also gives mode 0.
    const int latency = latencyBox.getSelectedId();
    p.streamMode = latency >= 1 ? latency - 1 : 0;
    p.jitterTargetMs = static_cast<int>(jitterSlider.getValue());
    p.listenEnabled = listenToggle.getToggleState();
}

void LumbraneVeltorEditor::startConnection(bool createRoom)
{
    // Has to come first: the settings below are copied from the processor, not from the controls.
    applySettingsToProcessor();

    auto& p = pluginProcessor;
    lumbrane::ConnectSettings settings;
    settings.streamName = p.streamName;
    settings.serverUrl = p.serverUrl;
    settings.bitrate = p.bitrate;
    settings.skipTlsVerify = p.skipTlsVerify;
    settings.listenVolume = p.listenVolume;
    settings.jitterTargetMs = p.jitterTargetMs;
    settings.requireApproval = p.requireApproval;
    settings.sendMuted = p.sendMuted;
    settings.listenEnabled = listenToggle.getToggleState();
    settings.streamMode = (p.streamMode == 1 || p.streamMode == 2) ? p.streamMode : 0;
    settings.hostName = juce::PluginHostType().getHostDescription();
    settings.apiKey = p.getApiKey();
    settings.turnUser = p.getTurnUser();
    settings.turnCredential = p.getTurnCredential();

    // Forgets an earlier Create, so that followRoomCode does not restore old form contents over
    // this attempt.
    pendingCreateCode = {};
    if (!createRoom)
    {
        p.roomCode = getNormalizedRoomCode();
        settings.roomCode = p.roomCode;
        settings.createRoom = false;
        p.engine.connect(settings);
    }
    else
    {
        settings.createRoom = true;
        // Both values are saved before the new code replaces them; followRoomCode puts them back
        // if the room ends in an error.
        codeBeforeCreate = p.roomCode;
        typedBeforeCreate = roomCodeEditor.getText();
        p.engine.connect(settings);
        // Only a room that is being made counts: a failed start hands out no code and takes
        // nothing the user typed.
        const auto code = liveRoomCode();
        if (code.isNotEmpty())
        {
            p.roomCode = code;
            pendingCreateCode = code;
            roomCodeEditor.setText(shownRoomCode(code), juce::dontSendNotification);
        }
    }

    roomCodeDisplay.setText(shownRoomCode(liveRoomCode()), juce::dontSendNotification);
    copyButton.setEnabled(liveRoomCode().isNotEmpty());
    // Fixed while the connection is under way; free again once it failed (an encoder error).
    latencyBox.setEnabled(!connectionUnderWay());
    updateHeight();
    repaint();
}

// Returns a code only while it is of use to someone: for a host from connecting onwards, for a
// client only once connected. Otherwise it is empty, which also disables the copy button.
juce::String LumbraneVeltorEditor::liveRoomCode()
{
    auto& engine = pluginProcessor.engine;
    if (engine.isHosting())
    {
        // Read once, so that both comparisons below see the same value even if the status changes
        // in between.
        const int status = engine.getRoomHost().status.load();
        if (status == static_cast<int>(lumbrane::RoomHost::Status::connecting) ||
            status == static_cast<int>(lumbrane::RoomHost::Status::hosting))
            return engine.getRoomCode();
        return {};
    }
    if (engine.getRoomClient().status.load() == static_cast<int>(lumbrane::RoomClient::Status::connected))
        return pluginProcessor.roomCode;
    return {};
}

void LumbraneVeltorEditor::onDisconnectClicked()
{
    pluginProcessor.engine.disconnect();
    // Asked after the disconnect, so that the box follows the new state.
    latencyBox.setEnabled(!connectionUnderWay());
    updateHeight();
    repaint();
}

void LumbraneVeltorEditor::onCopyRoomCodeClicked()
{
    // Looked up again on the click, since the room may have closed after the button was last
    // enabled.
    const auto code = liveRoomCode();
    if (code.isEmpty())
        return;
    juce::SystemClipboard::copyTextToClipboard(shownRoomCode(code));
    copyButton.setButtonText("Copied!");
    juce::Component::SafePointer<LumbraneVeltorEditor> self(this);
    juce::Timer::callAfterDelay(copiedTextMs, [self] {
        if (self != nullptr)
            self->restoreCopyText();
    });
}

void LumbraneVeltorEditor::restoreCopyText() { copyButton.setButtonText("Copy"); }

void LumbraneVeltorEditor::onListenToggled()
{
    const bool on = listenToggle.getToggleState();
    pluginProcessor.listenEnabled = on;
    pluginProcessor.engine.setListenEnabled(on);
}

void LumbraneVeltorEditor::onVolumeChanged()
{
    const auto volume = static_cast<float>(volumeSlider.getValue());
    pluginProcessor.listenVolume = volume;
    pluginProcessor.engine.setListenVolume(volume);
}

void LumbraneVeltorEditor::onMuteToggled()
{
    const bool muted = muteToggle.getToggleState();
    pluginProcessor.sendMuted = muted;
    pluginProcessor.engine.setSendMuted(muted);
}

// Only stored, unlike volume or jitter: the engine receives the mode with the settings of the next
// connect.
void LumbraneVeltorEditor::onLatencyModeChanged() { pluginProcessor.streamMode = latencyBox.getSelectedId() - 1; }

void LumbraneVeltorEditor::onJitterChanged()
{
    const int ms = static_cast<int>(jitterSlider.getValue());
    pluginProcessor.jitterTargetMs = ms;
    pluginProcessor.engine.setJitterTargetMs(ms);
}

juce::String LumbraneVeltorEditor::jitterTextFromValue(double value)
{
    // 0 stands for automatic. Fractions are cut off as in onJitterChanged, so 40.7 shows "40 ms"
    // and is also applied as 40.
    if (value <= 0.0)
        return "Auto";
    return juce::String(static_cast<int>(value)) + " ms";
}

double LumbraneVeltorEditor::jitterValueFromText(const juce::String& text)
{
    if (text.containsIgnoreCase("auto"))
        return 0.0;
    // getDoubleValue reads the leading number and ignores the rest, so "40 ms" gives 40. Text
    // without a number gives 0, which means automatic.
    return text.getDoubleValue();
}
