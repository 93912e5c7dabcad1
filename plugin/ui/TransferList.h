#pragma once

#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

#include "room/FileTransfer.h"

namespace lumbrane::ui {

// The file transfers, newest first, under a line naming the download folder. It holds copies
// of the engine's reports and never asks the engine. Message thread only.
class TransferList : public juce::Component
{
public:
    TransferList();
    ~TransferList() override;

    // The change key of a list: the folder, then each row's id, status and byte count.
    static juce::String signatureOf(const juce::String& folder, const std::vector<FileTransfer::Update>& rows);
    // Takes the rows and folder and repaints only when the key differs from the last one taken.
    // Returns whether it did.
    bool refresh(std::vector<FileTransfer::Update> newRows, const juce::String& newFolder);

    // "42%" for a transfer in progress, never above 100; the state's word otherwise.
    static juce::String stateText(const FileTransfer::Update& row);
    static juce::Colour stateColour(const FileTransfer::Update& row);

    void paint(juce::Graphics& g) override;

    std::vector<FileTransfer::Update> rows;
    juce::String folder;
    juce::String signature;

private:
    void paintRow(juce::Graphics& g, const FileTransfer::Update& row, float rowTop, float contentW) const;
};

}  // namespace lumbrane::ui
