/*
 * Handles file transfers in the editor: sending by drop or chooser, picking the download folder,
 * and asking about incoming files. Paths are checked here before they go to the engine, and a new
 * download folder must first pass a write test. The choosers and dialogs are asynchronous, so each
 * action is split into a method that opens the window and a handler that gets the answer later.
 * Settings are kept twice, on the processor and in the engine's transfer object, and both are
 * updated together.
 */
#include "LumbraneVeltorEditor.h"

#include "net/Log.h"

namespace {

const juce::String notConnectedText{"Connect or create a room before sending files"};

// A path whose attributes cannot be read counts as a folder: only existing files are sent.
bool isSendableFile(const juce::String& path)
{
    // The absolute path test has to come before juce::File is built, which asserts on relative
    // paths. The empty path of a cancelled chooser ends at the first test.
    return path.isNotEmpty() && juce::File::isAbsolutePath(path) && juce::File(path).existsAsFile();
}

// Whether a file can be made in the folder: the one test that also holds for root and for
// read-only mounts, where permission bits say nothing.
bool canWriteInto(const juce::File& folder)
{
    // Asking for a name that does not exist yet keeps the probe from touching, and then deleting,
    // a file of the user's.
    const auto probe = folder.getNonexistentChildFile(".lumbrane-write-test", ".tmp", false);
    if (!probe.create().wasOk())
        return false;
    probe.deleteFile();
    return true;
}

}  // namespace

// Opens a chooser and passes its result to a member function. A cancel also arrives there, as an
// empty File, so each handler has to check what it gets.
void LumbraneVeltorEditor::launchChooser(std::unique_ptr<juce::FileChooser> next, int flags,
                                         void (LumbraneVeltorEditor::*handler)(const juce::File&))
{
    // The chooser must outlive this call, because its callback comes later; the member holds it.
    // Opening another one replaces it.
    chooser = std::move(next);
    juce::Component::SafePointer<LumbraneVeltorEditor> safe(this);
    chooser->launchAsync(flags, [safe, handler](const juce::FileChooser& fileChooser) {
        if (safe != nullptr)
            (safe.getComponent()->*handler)(fileChooser.getResult());
    });
}

bool LumbraneVeltorEditor::isInterestedInFileDrag(const juce::StringArray&)
{
    // Accepts whatever is dragged in; filesDropped does the sorting, so a dropped folder gets an
    // explanation instead of being ignored.
    return true;
}

void LumbraneVeltorEditor::fileDragEnter(const juce::StringArray&, int, int)
{
    dragHover = true;
    repaint();
}

void LumbraneVeltorEditor::fileDragExit(const juce::StringArray&)
{
    dragHover = false;
    repaint();
}

void LumbraneVeltorEditor::filesDropped(const juce::StringArray& files, int, int)
{
    // A drop is not followed by fileDragExit, so the highlight is cleared here, ahead of the early
    // return.
    dragHover = false;
    repaint();
    if (!pluginProcessor.engine.isConnected())
    {
        statusLabel.setText(notConnectedText, juce::dontSendNotification);
        return;
    }
    int sent = 0;
    // Dropping two files and a folder sends the two files and skips the folder without a message.
    // Only a drop with nothing sendable leaves sent at 0 and shows the hint.
    for (const auto& path : files)
    {
        if (!isSendableFile(path))
            continue;
        // A file the engine refuses still counts: the drop was not only folders.
        pluginProcessor.engine.sendFile(path);
        ++sent;
    }
    if (sent == 0)
        statusLabel.setText("Drop a file (folders aren't supported)", juce::dontSendNotification);
}

void LumbraneVeltorEditor::onSendFileClicked()
{
    if (!pluginProcessor.engine.isConnected())
    {
        statusLabel.setText(notConnectedText, juce::dontSendNotification);
        return;
    }
    // If the home folder is missing, an empty File leaves the starting place to the chooser.
    auto home = juce::File::getSpecialLocation(juce::File::userHomeDirectory);
    launchChooser(std::make_unique<juce::FileChooser>("Select a file to send", home.isDirectory() ? home : juce::File(),
                                                      "*", true),
                  juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles,
                  &LumbraneVeltorEditor::onFileToSendChosen);
}

void LumbraneVeltorEditor::onFileToSendChosen(const juce::File& file)
{
    const auto path = file.getFullPathName();
    // Checked again because the chooser may have been cancelled or the file removed. Neither case
    // shows a message.
    if (isSendableFile(path))
        pluginProcessor.engine.sendFile(path);
}

void LumbraneVeltorEditor::onChooseFolderClicked()
{
    launchChooser(std::make_unique<juce::FileChooser>("Choose download folder", getDownloadFolder(), juce::String()),
                  juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectDirectories,
                  &LumbraneVeltorEditor::onDownloadFolderChosen);
}

void LumbraneVeltorEditor::onDownloadFolderChosen(const juce::File& folder)
{
    if (folder.getFullPathName().isEmpty() || !folder.isDirectory())
        return;
    // Must come before the two assignments below, so that a refused folder leaves both settings as
    // they were.
    if (!canWriteInto(folder))
    {
        // Every file would end in an error there: keep the folder that works, and say why.
        const auto kept = getDownloadFolder().getFullPathName();
        lumbrane::Log::warn(("editor: download folder not changed, cannot write to " + folder.getFullPathName())
                                .toStdString());
        // Does not block, and needs no callback because OK is the only answer.
        juce::AlertWindow::showAsync(juce::MessageBoxOptions()
                                         .withIconType(juce::MessageBoxIconType::WarningIcon)
                                         .withTitle("Download folder")
                                         .withMessage("Cannot save files in " + folder.getFullPathName() +
                                                      "\nFiles are still saved in " + kept)
                                         .withButton("OK")
                                         .withAssociatedComponent(this),
                                     static_cast<juce::ModalComponentManager::Callback*>(nullptr));
        return;
    }
    // The processor's setting and the transfer object's folder have to name the same place.
    pluginProcessor.downloadDir = folder.getFullPathName();
    pluginProcessor.engine.getFileTransfer().setDownloadFolder(folder.getFullPathName().toStdString());
    refreshTransferList();
}

void LumbraneVeltorEditor::onAskBeforeReceivingToggled()
{
    const bool ask = askToggle.getToggleState();
    // startConnection passes the processor's value to the next connection, while the store below
    // updates the current transfer object.
    pluginProcessor.requireApproval = ask;
    pluginProcessor.engine.getFileTransfer().requireApproval.store(ask);
}

// Runs on each timer tick, so offeredTransferIds records which transfers already have a dialog.
// Transfer 7 is inserted and asked about on the first tick, skipped while it waits, and erased
// once its status moves on.
void LumbraneVeltorEditor::promptIncomingFiles()
{
    using Status = lumbrane::FileTransfer::Status;
    for (const auto& row : pluginProcessor.engine.getTransfers())
    {
        if (!row.incoming)
            continue;
        // Forgetting the id keeps the set from growing and lets the same id be asked about again
        // if it returns to waiting.
        if (row.status != Status::waiting)
        {
            offeredTransferIds.erase(row.transferId);
            continue;
        }
        // insert reports false in second when the id was already there, which means its dialog has
        // been shown.
        if (!offeredTransferIds.insert(row.transferId).second)
            continue;

        const juce::String message = "Accept \"" + juce::String::fromUTF8(row.name.c_str()) + "\" (" +
                                     juce::File::descriptionOfSizeInBytes(static_cast<juce::int64>(row.size)) +
                                     ") from the room?";
        juce::Component::SafePointer<LumbraneVeltorEditor> safe(this);
        // The dialog closes after this loop has ended, so the callback carries its own copy of the
        // id instead of referring to the row.
        const auto id = row.transferId;
        juce::NativeMessageBox::showYesNoBox(juce::MessageBoxIconType::QuestionIcon, "Incoming file", message, this,
                                             juce::ModalCallbackFunction::create([safe, id](int result) {
                                                 if (safe != nullptr)
                                                     safe->onIncomingFileDialogClosed(result, id);
                                             }));
    }
}

void LumbraneVeltorEditor::onIncomingFileDialogClosed(int result, std::uint32_t transferId)
{
    auto& transfer = pluginProcessor.engine.getFileTransfer();
    // JUCE reports 1 for Yes. Any other result, such as a dismissed dialog, declines the file.
    if (result == 1)
        transfer.accept(transferId);
    else
        transfer.decline(transferId);
}
