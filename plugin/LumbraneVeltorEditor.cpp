#include "LumbraneVeltorEditor.h"

#include "ui/Palette.h"

LumbraneVeltorEditor::LumbraneVeltorEditor(LumbraneVeltorProcessor& processor)
    : juce::AudioProcessorEditor(processor), pluginProcessor(processor), sendFileButton("Send File", lumbrane::ui::IconTextButton::filled),
      advancedHeader("Advanced", lumbrane::ui::IconTextButton::flat), folderButton("Folder", lumbrane::ui::IconTextButton::filled),
      diagnosticsHeader("Diagnostics", lumbrane::ui::IconTextButton::flat), aboutHeader("About", lumbrane::ui::IconTextButton::flat)
{
    setLookAndFeel(&lookAndFeel);
    setSize(editorWidth, 560);
}

LumbraneVeltorEditor::~LumbraneVeltorEditor()
{
    setLookAndFeel(nullptr);
}

void LumbraneVeltorEditor::paint(juce::Graphics& g)
{
    g.fillAll(lumbrane::ui::Palette::background);
}

void LumbraneVeltorEditor::resized() {}
int LumbraneVeltorEditor::getDesiredHeight() const { return 682; }
void LumbraneVeltorEditor::updateHeight() { setSize(getWidth(), getDesiredHeight()); }
void LumbraneVeltorEditor::setAdvancedExpanded(bool on) { advancedExpanded = on; }
void LumbraneVeltorEditor::setDiagnosticsExpanded(bool on) { diagnosticsExpanded = on; }
void LumbraneVeltorEditor::setAboutExpanded(bool on) { aboutExpanded = on; }
void LumbraneVeltorEditor::onAdvancedHeaderClicked() { setAdvancedExpanded(!advancedExpanded); }
void LumbraneVeltorEditor::onDiagnosticsHeaderClicked() { setDiagnosticsExpanded(!diagnosticsExpanded); }
void LumbraneVeltorEditor::onAboutHeaderClicked() { setAboutExpanded(!aboutExpanded); }
bool LumbraneVeltorEditor::showsConnectedForm() const { return false; }
void LumbraneVeltorEditor::refreshTransferList() {}
juce::File LumbraneVeltorEditor::getDownloadFolder() const { return {}; }
