#include "LumbraneVeltorEditor.h"
#include "ui/NotificationChime.h"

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
// The player owns the chime's thread: the editor may go while it plays, and the framework's
// shutdown waits for it.
void LumbraneVeltorEditor::playNotificationChime()
{
    lumbrane::ui::ChimePlayer::get().play(lumbrane::ui::makeChimeBuffer());
}
