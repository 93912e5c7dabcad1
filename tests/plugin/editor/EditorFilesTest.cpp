/*
 * Exercises file sending and receiving through the plugin's editor: drops and chosen files, the
 * download folder, questions about incoming files, and the row of a failed transfer. The first
 * group of tests works without a room and calls the editor's handlers directly. The second group
 * hosts a real room, and where a file has to arrive, a second processor joins as the guest that
 * sends it. Results are read from the engine's transfer rows, the editor's own fields and the open
 * message boxes. Transfers and boxes progress while messages are pumped, so the tests wait on
 * conditions, and each test that hosts a room disconnects at its end.
 */
#include "EditorRoomFixture.h"

#include <unistd.h>

#include "ui/Palette.h"

namespace {

using namespace editortest;
using Status = lumbrane::FileTransfer::Status;

// This text and the next are compared word for word with the status label, so a change of wording
// in the editor has to be made here too.
const juce::String notConnected{"Connect or create a room before sending files"};
const juce::String onlyFolders{"Drop a file (folders aren't supported)"};

// The name may be a path such as "outbox/sub", and a folder that already exists is simply
// returned, so tests can ask for the same one twice.
juce::File folderIn(const TempHome& home, const juce::String& name)
{
    auto dir = juce::File(juce::String(home.path().string())).getChildFile(name);
    dir.createDirectory();
    return dir;
}

// The content runs through a to z and starts over: byte 25 is 'z' and byte 26 is 'a' again. A
// received copy can therefore be compared by content as well as by size.
juce::File fileIn(const juce::File& dir, const juce::String& name, int bytes)
{
    juce::MemoryBlock data(static_cast<size_t>(bytes));
    for (int i = 0; i < bytes; ++i)
        static_cast<char*>(data.getData())[i] = static_cast<char>('a' + i % 26);
    auto file = dir.getChildFile(name);
    file.replaceWithData(data.getData(), data.getSize());
    return file;
}

// Returns copies, in the engine's order, so a caller can keep an earlier result while transfers go
// on.
std::vector<lumbrane::FileTransfer::Update> outgoing(lumbrane::StreamEngine& engine)
{
    std::vector<lumbrane::FileTransfer::Update> rows;
    for (auto& row : engine.getTransfers())
        if (!row.incoming)
            rows.push_back(row);
    return rows;
}

// The message boxes open on the desktop, topmost first.
std::vector<juce::AlertWindow*> openAlerts()
{
    std::vector<juce::AlertWindow*> alerts;
    auto& modal = *juce::ModalComponentManager::getInstance();
    // Index 0 is the topmost modal component. Modal components that are not message boxes are
    // passed over.
    for (int i = 0; i < modal.getNumModalComponents(); ++i)
        if (auto* alert = dynamic_cast<juce::AlertWindow*>(modal.getModalComponent(i)))
            alerts.push_back(alert);
    return alerts;
}

// The text a box shows, from the label it keeps for screen readers ("title. message").
juce::String messageOf(juce::AlertWindow& alert)
{
    // For a box named "Incoming file", the label "Incoming file. Accept ..." yields "Accept ...".
    // Labels without text are skipped, and a label that lacks the title gives an empty string.
    for (auto* child : alert.getChildren())
        if (auto* label = dynamic_cast<juce::Label*>(child))
            if (label->getText().isNotEmpty())
                return label->getText().fromFirstOccurrenceOf(alert.getName() + ". ", false, false);
    return {};
}

class EditorFiles : public EditorFixture
{
};

TEST_F(EditorFiles, NotConnectedSendAndDropOnlySayWhatIsMissing)
{
    auto& ed = openEditor();
    const auto dir = folderIn(home, "outbox");
    const auto file = fileIn(dir, "song.wav", 100);

    ed.onSendFileClicked();
    EXPECT_EQ(ed.statusLabel.getText(), notConnected);
    EXPECT_EQ(ed.chooser, nullptr) << "no chooser opens";

    // Cleared so that the message expected after the drop cannot be the one left by the Send
    // click.
    ed.statusLabel.setText("", juce::dontSendNotification);
    // A drop follows a drag that entered the editor, so the hover state is on first and the drop
    // has to switch it off, even when nothing can be sent.
    ed.fileDragEnter({file.getFullPathName()}, 10, 10);
    ed.filesDropped({file.getFullPathName()}, 10, 10);
    EXPECT_FALSE(ed.dragHover);
    EXPECT_EQ(ed.statusLabel.getText(), notConnected);
    EXPECT_TRUE(processor->engine.getTransfers().empty());
}

TEST_F(EditorFiles, DragOverAndAwayShowsAndHidesTheOverlay)
{
    auto& ed = openEditor();
    const juce::StringArray files{"/tmp/whatever.wav"};
    EXPECT_TRUE(ed.isInterestedInFileDrag(files));
    // Even an empty list is accepted while dragging; what can really be sent is decided at the
    // drop.
    EXPECT_TRUE(ed.isInterestedInFileDrag({}));
    ed.fileDragEnter(files, 50, 50);
    EXPECT_TRUE(ed.dragHover);
    // Gives the overlay time to be painted before the picture is taken.
    pump(50ms);
    saveArtefact("files-drag-hover");
    ed.fileDragExit(files);
    EXPECT_FALSE(ed.dragHover);
    EXPECT_TRUE(processor->engine.getTransfers().empty());
    pump(50ms);
    saveArtefact("files-drag-gone");
}

TEST_F(EditorFiles, ChosenDownloadFolderIsUsedAtOnceAndOthersAreIgnored)
{
    auto& ed = openEditor();
    const auto downloads = folderIn(home, "incoming");
    const auto before = processor->engine.getDownloadDirectory();

    // Three choices that are not usable folders: a missing path, an ordinary file, and the empty
    // File that a cancelled chooser returns. Each has to leave both the processor's setting and
    // the engine's directory as they were.
    ed.onDownloadFolderChosen(downloads.getChildFile("missing"));
    ed.onDownloadFolderChosen(fileIn(downloads, "a-file.txt", 3));
    ed.onDownloadFolderChosen(juce::File());
    EXPECT_TRUE(processor->downloadDir.isEmpty());
    EXPECT_EQ(processor->engine.getDownloadDirectory(), before);

    ed.onDownloadFolderChosen(downloads);
    // The processor's setting and the engine's directory are separate values and have to change
    // together.
    EXPECT_EQ(processor->downloadDir, downloads.getFullPathName());
    EXPECT_EQ(processor->engine.getDownloadDirectory(), downloads.getFullPathName());
}

// A folder no file can be made in: /proc for root (who may write anywhere else), otherwise a
// folder without write permission.
juce::File unwritableFolder(const TempHome& home)
{
    if (::getuid() == 0)
        return juce::File("/proc");
    auto dir = folderIn(home, "read-only");
    dir.setReadOnly(true);
    return dir;
}

TEST_F(EditorFiles, AnUnwritableFolderIsRefusedWithAMessage)
{
    auto& ed = openEditor();
    const auto good = folderIn(home, "incoming");
    // A good folder is chosen first, so the refusal has a known value to keep and to name in its
    // message.
    ed.onDownloadFolderChosen(good);
    ASSERT_EQ(processor->downloadDir, good.getFullPathName());
    EXPECT_TRUE(good.findChildFiles(juce::File::findFilesAndDirectories, false, "*").isEmpty())
        << "the write test leaves nothing behind";

    const auto bad = unwritableFolder(home);
    ed.onDownloadFolderChosen(bad);
    // The refused path must not reach any of the three places that hold the folder: the processor,
    // the engine and the transfer list.
    EXPECT_EQ(processor->downloadDir, good.getFullPathName());
    EXPECT_EQ(processor->engine.getDownloadDirectory(), good.getFullPathName());
    EXPECT_EQ(ed.transferList.folder, good.getFullPathName());

    ASSERT_TRUE(pumpUntil([] { return !openAlerts().empty(); }, 5s)) << "no word about the folder";
    auto* alert = openAlerts().front();
    EXPECT_EQ(alert->getName(), "Download folder");
    EXPECT_EQ(alert->getAlertType(), juce::MessageBoxIconType::WarningIcon);
    const auto message = messageOf(*alert);
    EXPECT_EQ(message, "Cannot save files in " + bad.getFullPathName() + "\nFiles are still saved in " +
                           good.getFullPathName());
    uitest::saveArtefact(*alert, "files-folder-refused");
    ASSERT_TRUE(pressAlertButton("OK"));
    bad.setReadOnly(false);
}

TEST_F(EditorFiles, AskBeforeReceivingReachesProcessorAndFileTransfer)
{
    auto& ed = openEditor();
    // Ends on false again, so that switching off is tested from the on state and not just from a
    // fresh editor.
    for (const bool ask : {false, true, false})
    {
        ed.askToggle.setToggleState(ask, juce::dontSendNotification);
        // Setting the toggle without notification does not run its handler, so the test calls it.
        // The value then has to arrive both in the processor and in the engine's file transfer.
        ed.onAskBeforeReceivingToggled();
        EXPECT_EQ(processor->requireApproval, ask);
        EXPECT_EQ(processor->engine.getFileTransfer().requireApproval.load(), ask);
    }
}

TEST_F(EditorFiles, ChosenFileIsSentOnlyWhenItIsAFile)
{
    auto& ed = openEditor();
    const auto dir = folderIn(home, "outbox");
    // The empty File, a folder and a path that does not exist: none of them may create a transfer
    // row.
    ed.onFileToSendChosen(juce::File());
    ed.onFileToSendChosen(dir);
    ed.onFileToSendChosen(dir.getChildFile("vanished.wav"));
    EXPECT_TRUE(processor->engine.getTransfers().empty());
}

// ---- with a real room ----

class EditorFilesInARoom : public EditorRoomFixture
{
};

TEST_F(EditorFilesInARoom, DropsSendFilesInOrderAndSkipFolders)
{
    auto& ed = openEditor();
    hostRoom();
    const auto dir = folderIn(home, "outbox");
    const auto first = fileIn(dir, "first.txt", 10);
    const auto second = fileIn(dir, "second.txt", 20);
    const auto sub = folderIn(home, "outbox/sub");

    // One drop: the paths, the names that should be sent and the status text expected. A folder is
    // skipped silently when a real file comes with it; the message appears only when nothing in
    // the drop can be sent, which includes an empty list and a vanished file.
    struct Case
    {
        juce::StringArray paths;
        std::vector<std::string> sent;
        juce::String message;
    };
    const Case cases[] = {
        {{sub.getFullPathName()}, {}, onlyFolders},
        {{}, {}, onlyFolders},
        {{dir.getChildFile("vanished.txt").getFullPathName()}, {}, onlyFolders},
        {{sub.getFullPathName(), first.getFullPathName()}, {"first.txt"}, ""},
        {{first.getFullPathName(), second.getFullPathName()}, {"first.txt", "second.txt"}, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.paths.joinIntoString(", ").toStdString());
        // Rows from earlier cases stay in the engine, so each case looks only at what was added
        // after this count. If two rows exist and the drop sends two files, the wait is for four,
        // and indexes 2 and 3 are compared.
        const auto before = outgoing(processor->engine).size();
        // An empty expected message means that the drop wrote nothing, which shows only if the
        // label starts out empty.
        ed.statusLabel.setText("", juce::dontSendNotification);
        ed.fileDragEnter(c.paths, 20, 20);
        ed.filesDropped(c.paths, 20, 20);
        EXPECT_FALSE(ed.dragHover);
        EXPECT_EQ(ed.statusLabel.getText(), c.message);
        ASSERT_TRUE(pumpUntil([&] { return outgoing(processor->engine).size() == before + c.sent.size(); }, 5s));
        const auto rows = outgoing(processor->engine);
        std::vector<std::string> names;
        for (auto i = before; i < rows.size(); ++i)
            names.push_back(rows[i].name);
        // One after the other, in the order dropped.
        EXPECT_EQ(names, c.sent);
    }
    processor->engine.disconnect();
}

TEST_F(EditorFilesInARoom, SendFileWhileConnectedOpensTheChooser)
{
    auto& ed = openEditor();
    hostRoom();
    ed.onSendFileClicked();
    EXPECT_NE(ed.chooser, nullptr);
    // The folder chooser takes its place; it works without a room as well.
    auto* sendChooser = ed.chooser.get();
    // Called with the send chooser still open, so it has to replace that one. Only the old
    // pointer's value is compared afterwards.
    ed.onChooseFolderClicked();
    EXPECT_NE(ed.chooser.get(), sendChooser);
    processor->engine.disconnect();
    closeEditor();
}

// Two members in a room: the editor's engine hosts and asks about each file a guest sends.
TEST_F(EditorFilesInARoom, IncomingFileQuestionOncePerWaitingTransferAndItsAnswer)
{
    const auto downloads = folderIn(home, "downloads");
    processor->engine.setDownloadDirectory(downloads.getFullPathName());
    // A pointer and not a reference, because the test later replaces the editor and has to go on
    // with the new one.
    auto* ed = &openEditor();
    hostRoom(true);

    LumbraneVeltorProcessor guest;
    // A failed ASSERT inside joinGuest returns only from joinGuest; the wrapper makes it end this
    // test as well.
    ASSERT_NO_FATAL_FAILURE(joinGuest(guest, true));

    const auto outbox = folderIn(home, "outbox");
    // The two sizes differ, so each question can be matched to its file by the size it shows as
    // well as by its name.
    const auto keep = fileIn(outbox, "keep.txt", 70000);
    const auto drop = fileIn(outbox, "drop.txt", 1234);
    guest.engine.sendFile(keep.getFullPathName());
    guest.engine.sendFile(drop.getFullPathName());

    auto waiting = [&] {
        int n = 0;
        // The condition covers the whole of the && expression, so a row counts only if it is both
        // incoming and waiting.
        for (const auto& row : processor->engine.getTransfers())
            n += row.incoming && row.status == Status::waiting ? 1 : 0;
        return n;
    };
    // The timer puts the question on each tick; each waiting transfer gets one box.
    auto ask = [&](int boxes) { return pumpUntil([&] { return static_cast<int>(openAlerts().size()) >= boxes; }, 15s); };
    ASSERT_TRUE(pumpUntil([&] { return waiting() == 2; }, 15s));
    ASSERT_TRUE(ask(2));
    // Gives the timer further chances to ask, and the direct calls below add five more. The wait
    // above accepts two boxes or more, so the exact count is checked only after this.
    pump(400ms);
    for (int i = 0; i < 5; ++i)
        ed->promptIncomingFiles();
    auto alerts = openAlerts();
    ASSERT_EQ(alerts.size(), 2u) << "asked once per waiting transfer";
    juce::StringArray messages;
    for (auto* alert : alerts)
    {
        EXPECT_EQ(alert->getName(), "Incoming file");
        EXPECT_NE(alertButton(*alert, "Yes"), nullptr);
        EXPECT_NE(alertButton(*alert, "No"), nullptr);
        messages.add(messageOf(*alert));
    }
    // The order of the boxes is not part of the test, so the texts are sorted, which puts
    // "drop.txt" before "keep.txt".
    messages.sort(false);
    EXPECT_EQ(messages[0], "Accept \"drop.txt\" (" + juce::File::descriptionOfSizeInBytes(1234) + ") from the room?");
    EXPECT_EQ(messages[1], "Accept \"keep.txt\" (" + juce::File::descriptionOfSizeInBytes(70000) + ") from the room?");
    uitest::saveArtefact(*alerts[0], "files-incoming-question");

    // An editor closed with its boxes open: their late answers are ignored, and the next
    // editor asks again.
    editor.reset();
    openEditor();
    // The old pointer dangles once the first editor is destroyed, so it is set again before any
    // further use.
    ed = editor.get();
    pump(100ms);
    // Closing the editor is not an answer: both transfers have to be waiting still.
    EXPECT_EQ(waiting(), 2);
    ASSERT_TRUE(ask(2));
    // Exactly two boxes may be open, so a pair left over from the first editor beside the new pair
    // would fail here.
    ASSERT_EQ(openAlerts().size(), 2u);

    // Switching approval off applies to later files: these two still wait for their answers.
    ed->askToggle.setToggleState(false, juce::dontSendNotification);
    ed->onAskBeforeReceivingToggled();
    pump(200ms);
    EXPECT_EQ(waiting(), 2);

    // Yes to "keep.txt", No to "drop.txt", whichever box is on top.
    for (int answered = 0; answered < 2; ++answered)
    {
        // Looked up anew in each round, since answering one box brings the other to the top.
        auto* top = currentAlert();
        ASSERT_NE(top, nullptr);
        const bool isKeep = messageOf(*top).contains("keep.txt");
        ASSERT_TRUE(pressAlertButton(isKeep ? "Yes" : "No"));
    }
    // A missing file has size 0, so this waits until "keep.txt" is there in full and neither
    // transfer is waiting any more.
    ASSERT_TRUE(pumpUntil(
        [&] { return downloads.getChildFile("keep.txt").getSize() == 70000 && waiting() == 0; },
        15s));
    // Refusing has to end the transfer as cancelled, not as an error. If the row is not there, the
    // condition stays false and the wait runs out.
    ASSERT_TRUE(pumpUntil(
        [&] {
            for (const auto& row : processor->engine.getTransfers())
                if (row.incoming && row.name == "drop.txt")
                    return row.status == Status::cancelled;
            return false;
        },
        10s));
    // Compared inside EXPECT_TRUE so that a failure does not print two texts of 70000 characters.
    EXPECT_TRUE(downloads.getChildFile("keep.txt").loadFileAsString() == keep.loadFileAsString());
    EXPECT_FALSE(downloads.getChildFile("drop.txt").exists());
    // Neither the accepted nor the refused file may leave a partial file behind.
    EXPECT_TRUE(downloads.findChildFiles(juce::File::findFiles, false, "*.part").isEmpty());
    EXPECT_TRUE(openAlerts().empty());
    pump(100ms);
    EXPECT_TRUE(ed->offeredTransferIds.empty()) << "answered ids leave the set";

    guest.engine.disconnect();
    processor->engine.disconnect();
}

// The download folder went away (a removed drive): the file that arrives fails, and its row
// says why.
TEST_F(EditorFilesInARoom, AFailedTransferShowsItsReasonInItsRow)
{
    auto downloads = folderIn(home, "stick");
    processor->engine.setDownloadDirectory(downloads.getFullPathName());
    processor->downloadDir = downloads.getFullPathName();
    auto& ed = openEditor();
    hostRoom(false);
    // Deleted only after the engine has taken it as its directory, because choosing a folder that
    // is already missing would just be ignored.
    ASSERT_TRUE(downloads.deleteRecursively());

    LumbraneVeltorProcessor guest;
    ASSERT_NO_FATAL_FAILURE(joinGuest(guest, false));
    const auto outbox = folderIn(home, "outbox");
    guest.engine.sendFile(fileIn(outbox, "take.wav", 5000).getFullPathName());

    ASSERT_TRUE(pumpUntil(
        [&] {
            // Waits on the rows the list shows and not on the engine's, since the display is what
            // is tested. The size check comes first and guards the access to row 0.
            return ed.transferList.rows.size() == 1 && ed.transferList.rows[0].status == Status::error;
        },
        15s));
    const auto& row = ed.transferList.rows[0];
    EXPECT_EQ(row.error, "Cannot write to download folder");
    pump(100ms);
    const auto image = snapshot();
    const auto list = ed.transferList.getBounds();
    // Row 0 starts 27 px into the list; its second line, under the name, holds the reason in red.
    const juce::Rectangle<int> reason(list.getX() + 36, list.getY() + 27 + 15, 230, 15);
    // Smoothed letters blend into the background, so pixels near the error colour are counted
    // instead of exact matches.
    EXPECT_GT(uitest::countNear(image, reason, lumbrane::ui::Palette::error, 40), 40);
    saveArtefact("files-transfer-failed");

    guest.engine.disconnect();
    processor->engine.disconnect();
}

}  // namespace
