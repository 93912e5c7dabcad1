#include "LumbraneVeltorEditor.h"

bool LumbraneVeltorEditor::isInterestedInFileDrag(const juce::StringArray&) { return true; }
void LumbraneVeltorEditor::fileDragEnter(const juce::StringArray&, int, int) {}
void LumbraneVeltorEditor::fileDragExit(const juce::StringArray&) {}
void LumbraneVeltorEditor::filesDropped(const juce::StringArray&, int, int) {}
void LumbraneVeltorEditor::onSendFileClicked() {}
void LumbraneVeltorEditor::onFileToSendChosen(const juce::FileChooser&) {}
void LumbraneVeltorEditor::onChooseFolderClicked() {}
void LumbraneVeltorEditor::onDownloadFolderChosen(const juce::FileChooser&) {}
void LumbraneVeltorEditor::onAskBeforeReceivingToggled() {}
void LumbraneVeltorEditor::promptIncomingFiles() {}
void LumbraneVeltorEditor::onIncomingFileDialogClosed(int, std::uint32_t) {}
