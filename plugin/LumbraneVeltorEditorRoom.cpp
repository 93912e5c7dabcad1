#include "LumbraneVeltorEditor.h"

void LumbraneVeltorEditor::onJoinTabClicked() {}
void LumbraneVeltorEditor::onCreateTabClicked() {}
void LumbraneVeltorEditor::setRoomMode(Mode m) { mode = m; }
juce::String LumbraneVeltorEditor::getNormalizedRoomCode() const { return {}; }
void LumbraneVeltorEditor::onConnectClicked() {}
void LumbraneVeltorEditor::onCreateRoomClicked() {}
void LumbraneVeltorEditor::showDisplayNameDialog(bool) {}
void LumbraneVeltorEditor::onDisplayNameDialogClosed(int) {}
void LumbraneVeltorEditor::applySettingsToProcessor() {}
void LumbraneVeltorEditor::startConnection(bool) {}
void LumbraneVeltorEditor::onDisconnectClicked() {}
void LumbraneVeltorEditor::onCopyRoomCodeClicked() {}
void LumbraneVeltorEditor::restoreCopyText() {}
void LumbraneVeltorEditor::onListenToggled() {}
void LumbraneVeltorEditor::onVolumeChanged() {}
void LumbraneVeltorEditor::onMuteToggled() {}
void LumbraneVeltorEditor::onLatencyModeChanged() {}
void LumbraneVeltorEditor::onJitterChanged() {}
juce::String LumbraneVeltorEditor::jitterTextFromValue(double) { return {}; }
double LumbraneVeltorEditor::jitterValueFromText(const juce::String&) { return 0.0; }
