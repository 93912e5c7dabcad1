#include "LumbraneVeltorEditor.h"

void LumbraneVeltorEditor::onCaptureClicked() {}
void LumbraneVeltorEditor::finishCapture() {}
void LumbraneVeltorEditor::onSaveWavClicked() {}
void LumbraneVeltorEditor::onCaptureFolderChosen(const juce::FileChooser&) {}
bool LumbraneVeltorEditor::writeCaptureTrack(const juce::File&, const lumbrane::CaptureTrack&) { return false; }
void LumbraneVeltorEditor::onCopyStatsClicked() {}
juce::String LumbraneVeltorEditor::buildLogHeader() const { return {}; }
void LumbraneVeltorEditor::onShowLogClicked() {}
void LumbraneVeltorEditor::onCopyLogClicked() {}
void LumbraneVeltorEditor::onVerboseToggled() {}
void LumbraneVeltorEditor::restoreCopyLogText() {}
void LumbraneVeltorEditor::restoreCopyStatsText() {}
void LumbraneVeltorEditor::refreshLogView() {}
void LumbraneVeltorEditor::playNotificationChime() {}
