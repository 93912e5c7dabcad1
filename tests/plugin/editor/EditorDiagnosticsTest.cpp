/*
 * Exercises the editor's diagnostics section: the log header and view, the clipboard copies, the
 * export of a capture as WAV files with a text report, the notification chime, and a capture in a
 * live room. The export tests put a made-up result into captureResult, call the folder handler
 * directly and read the files back from disk. The room tests take the real path: a click starts
 * the capture, the editor's timer notices its end, and then captureResult and the buttons are
 * ready. Delayed effects run on the message loop, so the tests pump it for a set time or until a
 * condition holds.
 */
#include <juce_audio_formats/juce_audio_formats.h>

#include <regex>

#include "EditorRoomFixture.h"
#include "net/Log.h"
#include "ui/FakeAudioOutput.h"
#include "ui/NotificationChime.h"

namespace {

using namespace editortest;

// Cuts the text at its last newline before splitting, as a closing newline would otherwise give an
// extra empty line. The caller therefore asserts that the header ends in a newline before it
// counts the lines.
juce::StringArray headerLines(const juce::String& header)
{
    juce::StringArray lines;
    lines.addTokens(header.upToLastOccurrenceOf("\n", false, false), "\n", "");
    return lines;
}

// Interleaved samples that differ everywhere: channel c of frame i.
std::vector<float> ramp(int frames, int channels, float scale)
{
    // Channel c of frame i lies at i * channels + c, so the second channel of frame 3 in stereo is
    // index 7. The sine is shifted by one radian per channel, which makes swapped channels or
    // shifted frames fail an exact comparison.
    std::vector<float> v(static_cast<size_t>(frames * channels));
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            v[static_cast<size_t>(i * channels + c)] = scale * static_cast<float>(std::sin(0.01 * i + c)) + 1e-7f * c;
    return v;
}

// Nothing here checks that the samples make up whole frames; some tests rely on that to build a
// track with a frame cut short.
lumbrane::CaptureTrack track(const juce::String& name, int rate, int channels, std::vector<float> samples)
{
    lumbrane::CaptureTrack t;
    t.name = name;
    t.sampleRate = rate;
    t.channels = channels;
    t.samples = std::move(samples);
    return t;
}

// What a WAV file holds on disk. The samples are interleaved again, as in CaptureTrack::samples,
// so the two vectors can be compared directly.
struct ReadBack
{
    double rate = 0;
    int channels = 0;
    int bits = 0;
    bool isFloat = false;
    std::vector<float> interleaved;
};

// Returns nullopt when no reader can be made for the file, so callers assert has_value() before
// they look at the contents.
std::optional<ReadBack> readWav(const juce::File& file)
{
    juce::WavAudioFormat wav;
    // The reader takes over the stream, and the true argument has the stream deleted as well if no
    // reader can be made; nothing is left to free here.
    std::unique_ptr<juce::AudioFormatReader> reader(wav.createReaderFor(new juce::FileInputStream(file), true));
    if (reader == nullptr)
        return std::nullopt;
    ReadBack r;
    r.rate = reader->sampleRate;
    r.channels = static_cast<int>(reader->numChannels);
    r.bits = static_cast<int>(reader->bitsPerSample);
    r.isFloat = reader->usesFloatingPointData;
    const int frames = static_cast<int>(reader->lengthInSamples);
    juce::AudioBuffer<float> buffer(r.channels, frames);
    reader->read(&buffer, 0, frames, 0, true, true);
    // The buffer keeps each channel apart, so the samples are put back in order frame by frame.
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < r.channels; ++c)
            r.interleaved.push_back(buffer.getSample(c, i));
    return r;
}

// Lists files and folders of one level only. A stray file beside the export folders would
// therefore upset the counts that the tests assert.
juce::Array<juce::File> childrenOf(const juce::File& folder)
{
    return folder.findChildFiles(juce::File::findFilesAndDirectories, false, "*");
}

// The folder has to exist before it is passed on, because the export ignores a choice that is not
// a folder. Creating it a second time does no harm to its contents.
juce::File exportsFolder(const TempHome& home)
{
    auto dir = juce::File(juce::String(home.path().string())).getChildFile("exports");
    dir.createDirectory();
    return dir;
}

class EditorDiagnostics : public EditorFixture
{
protected:
    // A finished capture as the engine hands it over.
    static lumbrane::CaptureResult sampleResult()
    {
        lumbrane::CaptureResult r;
        r.hasSentAudio = true;
        // 441 frames at 44100 Hz and 480 frames at 48000 Hz are both 10 ms, while the received
        // track has 96 frames, 2 ms. One export thus covers different rates and lengths.
        r.tracks.push_back(track("input-daw", 44100, 2, ramp(441, 2, 0.5f)));
        r.tracks.push_back(track("sent-48k", 48000, 2, ramp(480, 2, 0.25f)));
        r.tracks.push_back(track("codec-out-48k", 48000, 2, ramp(480, 2, -0.25f)));
        r.tracks.push_back(track("received-Bass-0", 48000, 2, ramp(96, 2, 0.9f)));
        // Holds both a lone newline and a carriage return with newline, so the export has to bring
        // two kinds of line ending to one.
        r.report = "=== Lumbrane Veltor capture ===\nmode: compatible\r\n\nhow to read\n";
        return r;
    }
};

// The editor stays open while the fields change from row to row, so the header must be built from
// the processor's current values and not from what was read on opening.
TEST_F(EditorDiagnostics, LogHeaderStatesVersionSystemHostAndSettings)
{
    struct Case
    {
        juce::String server, room;
        int mode, jitter;
        bool skipTls;
        juce::String serverLine, modeLine, jitterLine, tlsLine;
    };
    // Mode 7 has no name of its own and reads "compatible". Jitter 0 and -5 both read "auto",
    // while 200 is printed as stored although the slider ends at 150. An empty server address is
    // reported as the default broker.
    const Case cases[] = {
        {"", "", 0, 0, false, "server: (default broker)", "mode: compatible", "jitterTargetMs: auto", "skipTlsVerify: no"},
        {"wss://example.test/peer", "amber-canyon-delta", 1, 35, true, "server: wss://example.test/peer",
         "mode: low-latency", "jitterTargetMs: 35", "skipTlsVerify: yes"},
        {"", "a-b-c", 2, -5, false, "server: (default broker)", "mode: ultra-low", "jitterTargetMs: auto",
         "skipTlsVerify: no"},
        {"", "", 7, 200, false, "server: (default broker)", "mode: compatible", "jitterTargetMs: 200",
         "skipTlsVerify: no"},
    };
    auto& ed = openEditor();
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.modeLine + " " + c.jitterLine);
        processor->serverUrl = c.server;
        processor->roomCode = c.room;
        processor->streamMode = c.mode;
        processor->jitterTargetMs = c.jitter;
        processor->skipTlsVerify = c.skipTls;
        const auto header = ed.buildLogHeader();
        ASSERT_TRUE(header.endsWith("\n"));
        const auto lines = headerLines(header);
        ASSERT_EQ(lines.size(), 10);
        EXPECT_EQ(lines[0], "=== Lumbrane Veltor log ===");
        // The closing rule is as long as the title, hence the same 27 in the last check.
        EXPECT_EQ(lines[0].length(), 27);
        EXPECT_EQ(lines[1], "plugin: 0.10.0");
        EXPECT_EQ(lines[2], "os: " + juce::SystemStats::getOperatingSystemName());
        EXPECT_EQ(lines[3], juce::String("host: ") + juce::PluginHostType().getHostDescription());
        EXPECT_EQ(lines[4], c.serverLine);
        EXPECT_EQ(lines[5], "room: " + c.room);
        EXPECT_EQ(lines[6], c.modeLine);
        EXPECT_EQ(lines[7], c.jitterLine);
        EXPECT_EQ(lines[8], c.tlsLine);
        EXPECT_EQ(lines[9], juce::String::repeatedString("=", 27));
    }
}

// The buttons are pressed 700 ms apart to show that each has a delay of its own; with a shared
// one, both would revert together.
TEST_F(EditorDiagnostics, CopyLogAndCopyStatsEachRevertAfter1500Ms)
{
    auto& ed = openEditor();
    lumbrane::Log::info("diagnostics copy marker");
    // Copy stats acts only on a result with sent audio, so it is given a finished one.
    ed.captureResult = sampleResult();
    ed.copyStatsButton.setEnabled(true);

    const auto start = std::chrono::steady_clock::now();
    ed.onCopyLogClicked();
    // Kept in a local, as Copy stats overwrites the clipboard further down.
    const auto copiedLog = juce::SystemClipboard::getTextFromClipboard();
    EXPECT_TRUE(copiedLog.startsWith(ed.buildLogHeader()));
    // The log is dumped a second time here, so this holds only if nothing has been logged since
    // the copy.
    EXPECT_EQ(copiedLog, ed.buildLogHeader() + juce::String::fromUTF8(lumbrane::Log::instance().dump().c_str()));
    EXPECT_TRUE(copiedLog.contains("diagnostics copy marker"));
    EXPECT_EQ(ed.copyLogButton.getButtonText(), "Copied!");

    // Copy log is due to revert at 1500 ms and Copy stats at 700 + 1500 = 2200 ms, which leaves
    // about 700 ms in which only the first has changed back.
    pump(700ms);
    const auto statsStart = std::chrono::steady_clock::now();
    ed.onCopyStatsClicked();
    EXPECT_EQ(juce::SystemClipboard::getTextFromClipboard(), ed.buildLogHeader() + ed.captureResult.report);
    EXPECT_EQ(ed.copyStatsButton.getButtonText(), "Copied!");

    // The framework's timer thread may run a one-shot early by as much as it last slept, so
    // the bounds leave room on a busy machine.
    ASSERT_TRUE(pumpUntil([&] { return ed.copyLogButton.getButtonText() == "Copy log"; }, 3s));
    const auto logReverted = std::chrono::steady_clock::now() - start;
    // Around the nominal 1500 ms this accepts 400 ms early and up to 1000 ms late.
    EXPECT_GE(logReverted, 1100ms);
    EXPECT_LT(logReverted, 2500ms);
    // Pressed 700 ms later, Copy stats keeps its "Copied!" a while longer.
    EXPECT_EQ(ed.copyStatsButton.getButtonText(), "Copied!");
    ASSERT_TRUE(pumpUntil([&] { return ed.copyStatsButton.getButtonText() == "Copy stats"; }, 3s));
    EXPECT_GE(std::chrono::steady_clock::now() - statsStart, 1100ms);
    saveArtefact("diagnostics-after-copy");
}

// Each condition is tried alone: sent audio without a track, then tracks without sent audio.
// Calling the handler directly shows that it makes the check itself and does not rely on the
// button being disabled.
TEST_F(EditorDiagnostics, SaveWavOpensAChooserOnlyForAUsableCapture)
{
    auto& ed = openEditor();
    ed.captureResult.hasSentAudio = true;
    ed.onSaveWavClicked();
    EXPECT_EQ(ed.chooser, nullptr) << "no track";
    ed.captureResult = sampleResult();
    ed.captureResult.hasSentAudio = false;
    ed.onSaveWavClicked();
    EXPECT_EQ(ed.chooser, nullptr) << "no sent audio";
    ed.captureResult.hasSentAudio = true;
    ed.onSaveWavClicked();
    EXPECT_NE(ed.chooser, nullptr);
    // The editor is closed while it still holds the chooser, so its destruction has to cope with
    // that too.
    closeEditor();
}

TEST_F(EditorDiagnostics, CopyStatsWithoutSentAudioDoesNothing)
{
    auto& ed = openEditor();
    // A known text is put on the clipboard first, so that a copy made by mistake would show.
    juce::SystemClipboard::copyTextToClipboard("untouched");
    ed.copyStatsButton.setButtonText("Copy stats");
    // The report is not empty, which leaves hasSentAudio as the reason for the refusal.
    ed.captureResult.report = "report";
    ed.captureResult.hasSentAudio = false;
    ed.onCopyStatsClicked();
    EXPECT_EQ(juce::SystemClipboard::getTextFromClipboard(), "untouched");
    EXPECT_EQ(ed.copyStatsButton.getButtonText(), "Copy stats");
}

// The revert falls due at 1500 ms, when the editor and its button are gone; the 1700 ms of pumping
// let it run. The test passes if the late call does not touch the deleted button, so reaching the
// end is all there is to check.
TEST_F(EditorDiagnostics, RevertAfterTheEditorIsGoneDoesNothing)
{
    auto& ed = openEditor();
    ed.onCopyLogClicked();
    closeEditor();
    pump(1700ms);
    SUCCEED();
}

TEST_F(EditorDiagnostics, VerboseSwitchWritesItsOwnInfoLine)
{
    const bool wasVerbose = lumbrane::Log::instance().isVerbose();
    auto& ed = openEditor();
    // The sequence goes from on to off and from off to on, whatever state the log was in before.
    for (const bool on : {true, false, true})
    {
        ed.verboseToggle.setToggleState(on, juce::dontSendNotification);
        ed.onVerboseToggled();
        EXPECT_EQ(lumbrane::Log::instance().isVerbose(), on);
        const auto dump = juce::String::fromUTF8(lumbrane::Log::instance().dump().c_str());
        // Trimmed first, so that a closing newline does not leave an empty last line. The switch's
        // message must be the newest entry, and it has to be written even when verbose logging has
        // just been turned off.
        const auto lastLine = juce::StringArray::fromLines(dump.trimEnd()).strings.getLast();
        EXPECT_TRUE(lastLine.endsWith(on ? "verbose logging enabled" : "verbose logging disabled")) << lastLine;
    }
    lumbrane::Log::instance().setVerbose(wasVerbose);
}

// The view is visible only if the log is wanted, which logShown records, and the section is
// expanded. The button changes the first condition and the section the second, so neither may show
// the view by itself.
TEST_F(EditorDiagnostics, ShowLogFollowsTheButtonAndTheSection)
{
    auto& ed = openEditor();
    ed.setDiagnosticsExpanded(true);
    ed.onShowLogClicked();
    EXPECT_TRUE(ed.logShown);
    EXPECT_EQ(ed.showLogButton.getButtonText(), "Hide log");
    EXPECT_TRUE(ed.logView.isVisible());
    lumbrane::Log::info("log view marker");
    // After this refresh the caret is expected at the very end, so the view keeps up with the
    // newest line.
    ed.refreshLogView();
    EXPECT_TRUE(ed.logView.getText().contains("log view marker"));
    EXPECT_EQ(ed.logView.getCaretPosition(), ed.logView.getTotalNumChars());

    // A caret the user put further up stays where it is when new lines come.
    ed.logView.setCaretPosition(3);
    lumbrane::Log::info("another line");
    ed.refreshLogView();
    EXPECT_TRUE(ed.logView.getText().contains("another line"));
    EXPECT_EQ(ed.logView.getCaretPosition(), 3);
    saveArtefact("diagnostics-log-shown");

    ed.onShowLogClicked();
    EXPECT_FALSE(ed.logShown);
    EXPECT_EQ(ed.showLogButton.getButtonText(), "Show log");
    EXPECT_FALSE(ed.logView.isVisible());

    // Collapsed, the view stays hidden although the log is wanted.
    ed.setDiagnosticsExpanded(false);
    ed.onShowLogClicked();
    EXPECT_TRUE(ed.logShown);
    EXPECT_FALSE(ed.logView.isVisible());
}

TEST_F(EditorDiagnostics, ExportWritesFloatWavsAndACrLfReportIntoAFolderOfItsOwn)
{
    auto& ed = openEditor();
    ed.setDiagnosticsExpanded(true);
    ed.captureResult = sampleResult();
    const auto picked = exportsFolder(home);

    // Two exports in a row normally get the same timestamp. The second then needs a counter in its
    // name, or its files would land among those of the first.
    ed.onCaptureFolderChosen(picked);
    ed.onCaptureFolderChosen(picked);
    saveArtefact("diagnostics-exported");

    const auto folders = childrenOf(picked);
    ASSERT_EQ(folders.size(), 2) << "the second export in the same second has a folder of its own";
    // Eight digits, six digits and, where that name is already taken, a counter.
    const std::regex name(R"(lumbrane-capture-\d{8}-\d{6}(-\d+)?)");
    for (const auto& folder : folders)
    {
        SCOPED_TRACE(folder.getFullPathName().toStdString());
        ASSERT_TRUE(folder.isDirectory());
        EXPECT_TRUE(std::regex_match(folder.getFileName().toStdString(), name));
        // Four tracks and diagnostics.txt.
        ASSERT_EQ(childrenOf(folder).size(), 5);
        for (const auto& t : ed.captureResult.tracks)
        {
            SCOPED_TRACE(t.name.toStdString());
            const auto back = readWav(folder.getChildFile(t.name + ".wav"));
            ASSERT_TRUE(back.has_value());
            EXPECT_EQ(back->rate, t.sampleRate);
            EXPECT_EQ(back->channels, 2);
            EXPECT_EQ(back->bits, 32);
            EXPECT_TRUE(back->isFloat);
            // Exact equality is fair here: 32-bit float samples are stored unrounded, which an
            // integer format could not promise.
            EXPECT_EQ(back->interleaved, t.samples);
        }

        // Loaded as raw bytes, so that line endings and a byte-order mark are seen as they were
        // written.
        juce::MemoryBlock bytes;
        ASSERT_TRUE(folder.getChildFile("diagnostics.txt").loadFileAsData(bytes));
        const auto text = juce::String::fromUTF8(static_cast<const char*>(bytes.getData()), static_cast<int>(bytes.getSize()));
        // Pairs are reduced to a lone newline first and then all newlines are widened. Widening
        // alone would turn an existing "\r\n" into "\r\r\n".
        const auto expected = (ed.buildLogHeader() + ed.captureResult.report).replace("\r\n", "\n").replace("\n", "\r\n");
        EXPECT_EQ(text, expected);
        EXPECT_NE(static_cast<const unsigned char*>(bytes.getData())[0], 0xef) << "no byte-order mark";
        // Once the complete pairs are taken out, no single newline or carriage return may remain.
        EXPECT_FALSE(text.replace("\r\n", "").containsChar('\n'));
        EXPECT_FALSE(text.replace("\r\n", "").containsChar('\r'));
    }
    // The listing has no fixed order, so the paths are sorted. The later export comes last, by its
    // timestamp or, with the same one, as the longer name; the label must name that folder.
    auto names = juce::StringArray();
    for (const auto& folder : folders)
        names.add(folder.getFullPathName());
    names.sort(false);
    const auto second = juce::File(names[1]);
    EXPECT_EQ(ed.captureStatusLabel.getText(), "Saved 4 WAV(s) to " + second.getFullPathName());
}

// Track names become file names, so separators and dots in them must not lead to another folder.
// The names must also stay distinct after the change, or one file would replace another and the
// count would fall short.
TEST_F(EditorDiagnostics, NoTrackNameWritesOutsideTheExportFolder)
{
    auto& ed = openEditor();
    ed.captureResult = sampleResult();
    ed.captureResult.tracks.push_back(track("../../escaped", 48000, 2, ramp(10, 2, 0.1f)));
    ed.captureResult.tracks.push_back(track("a/b\\c", 48000, 2, ramp(10, 2, 0.1f)));
    ed.captureResult.tracks.push_back(track("/etc/lumbrane-test", 48000, 2, ramp(10, 2, 0.1f)));
    ed.captureResult.tracks.push_back(track("..", 48000, 2, ramp(10, 2, 0.1f)));
    const auto picked = exportsFolder(home);

    ed.onCaptureFolderChosen(picked);

    const auto folders = childrenOf(picked);
    ASSERT_EQ(folders.size(), 1);
    const auto files = childrenOf(folders[0]);
    // The four sample tracks, the four added here and diagnostics.txt make nine.
    EXPECT_EQ(files.size(), 9);
    for (const auto& f : files)
        EXPECT_EQ(f.getParentDirectory(), folders[0]) << f.getFullPathName();
    EXPECT_FALSE(juce::File("/etc/lumbrane-test.wav").exists());
    // The export folder lies two levels below home, in exports, so "../../escaped" taken literally
    // would end up exactly here.
    EXPECT_FALSE(juce::File(juce::String(home.path().string())).getChildFile("escaped.wav").exists());
    // Each dot and each slash becomes an underscore: the six characters of "../../" give six of
    // them.
    EXPECT_TRUE(folders[0].getChildFile("______escaped.wav").existsAsFile());
    EXPECT_TRUE(ed.captureStatusLabel.getText().startsWith("Saved 8 WAV(s) to "));
}

TEST_F(EditorDiagnostics, AFailedExportSaysSo)
{
    auto& ed = openEditor();
    ed.captureResult = sampleResult();

    // No folder can be made here, not even by root.
    ed.onCaptureFolderChosen(juce::File("/proc"));
    EXPECT_EQ(ed.captureStatusLabel.getText(), "Export failed: could not create a folder in /proc");

    // A track without one whole frame is not written, and the message counts it out.
    ed.captureResult.tracks.push_back(track("odd", 48000, 2, {0.5f}));
    const auto picked = exportsFolder(home);
    ed.onCaptureFolderChosen(picked);
    const auto folders = childrenOf(picked);
    ASSERT_EQ(folders.size(), 1);
    // One float spread over two channels gives 1 / 2 = 0 frames, so four of the five tracks are
    // saved and the total still counts the fifth.
    EXPECT_EQ(ed.captureStatusLabel.getText(),
              "Export incomplete: saved 4 of 5 WAV(s) in " + folders[0].getFullPathName());
    EXPECT_FALSE(folders[0].getChildFile("odd.wav").exists());

    // A choice that is not a folder changes nothing.
    ed.captureStatusLabel.setText("before", juce::dontSendNotification);
    // First a path that does not exist, then the empty File that a cancelled chooser returns.
    // Neither may change the label or add a folder.
    ed.onCaptureFolderChosen(picked.getChildFile("missing"));
    ed.onCaptureFolderChosen(juce::File());
    EXPECT_EQ(ed.captureStatusLabel.getText(), "before");
    EXPECT_EQ(childrenOf(picked).size(), 1);
}

// Needs no editor, since writeCaptureTrack is called on the class.
TEST(EditorCaptureTrack, WritesEachChannelCountAndRefusesWhatItCannot)
{
    lumbrane::test::TempDir dir;
    const juce::File folder(juce::String(dir.path().string()));
    struct Case
    {
        int channels;
        int floats;
        int expectChannels;
        bool ok;
    };
    // Floats beyond the last whole frame are dropped: 101 in stereo give 50 frames, so 100 are
    // written. A channel count of 0 is written as mono. One float in stereo, or none at all, makes
    // no frame and is refused.
    for (const Case c : {Case{1, 100, 1, true}, Case{2, 101, 2, true}, Case{3, 30, 3, true}, Case{0, 7, 1, true},
                         Case{2, 1, 0, false}, Case{2, 0, 0, false}})
    {
        SCOPED_TRACE(juce::String(c.channels) + " channels, " + juce::String(c.floats) + " floats");
        // Built as a single channel, so the number of floats need not be a multiple of the track's
        // channel count.
        auto t = track("t", 22050, c.channels, ramp(c.floats, 1, 0.3f));
        const auto file = folder.getChildFile("t.wav");
        // The writer has to replace what is there. Writing behind the old text would leave the WAV
        // header in the wrong place, and reading back would fail.
        file.replaceWithText("an older file of that name");
        EXPECT_EQ(LumbraneVeltorEditor::writeCaptureTrack(file, t), c.ok);
        if (!c.ok)
            continue;
        const auto back = readWav(file);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->channels, c.expectChannels);
        EXPECT_EQ(back->rate, 22050);
        // Integer division leaves the whole frames: 101 / 2 * 2 = 100. It uses expectChannels
        // because the row with 0 channels could not be divided by its own count.
        const auto whole = static_cast<size_t>(c.floats / c.expectChannels * c.expectChannels);
        EXPECT_EQ(back->interleaved, std::vector<float>(t.samples.begin(), t.samples.begin() + static_cast<long>(whole)));
    }
    EXPECT_FALSE(LumbraneVeltorEditor::writeCaptureTrack(juce::File("/proc/lumbrane.wav"),
                                                         track("t", 48000, 2, ramp(10, 2, 0.1f))));
}

// The chime's thread goes on after its editor, and the framework's shutdown ends it.
TEST_F(EditorDiagnostics, EditorDestroyedWhileAChimePlays)
{
    uitest::Played played;
    auto& player = lumbrane::ui::ChimePlayer::get();
    player.setDeviceFactory(uitest::fakeDevices(true, 48000.0, played));
    auto& ed = openEditor();
    ed.playNotificationChime();
    // Waits until the device has started, so the editor is closed during the chime and not before
    // it.
    ASSERT_TRUE(pumpUntil([&] { return played.starts.load() == 1; }, 3s));
    closeEditor();
    // With the processor gone as well, the chime has to reach its end without either object.
    processor.reset();
    ASSERT_TRUE(pumpUntil([&] { return player.getRunningCount() == 0; }, 5s));
    EXPECT_EQ(played.stops.load(), 1);
    {
        std::lock_guard lock(played.mutex);
        // 38400 samples at 48000 Hz are 0.8 s, so closing the editor did not cut the chime short.
        // The samples are read under the mutex, as playback happens on another thread.
        EXPECT_GE(played.left.size(), 38400u);
    }

    // Again, with the player deleted as the framework's shutdown deletes it.
    processor = std::make_unique<LumbraneVeltorProcessor>();
    openEditor().playNotificationChime();
    ASSERT_TRUE(pumpUntil([&] { return played.starts.load() == 2; }, 3s));
    closeEditor();
    // The second chime has only just started. Deleting the player must stop the device before it
    // returns, since the checks follow without a pump or a wait.
    lumbrane::ui::ChimePlayer::deleteInstance();
    EXPECT_EQ(played.stops.load(), 2);
    EXPECT_FALSE(played.running.load());
}

// ---- capture with a real room ----

class EditorCapture : public EditorRoomFixture
{
protected:
    // The editor's timer ends the capture.
    static bool waitForCaptureEnd(LumbraneVeltorEditor& ed, std::chrono::milliseconds timeout)
    {
        // Watches the editor's flag and not the engine's: the engine can be done before the timer
        // notices, and label, buttons and captureResult are up to date only after that.
        return pumpUntil([&] { return !ed.capturing; }, timeout);
    }
};

TEST_F(EditorCapture, CaptureWhileNotConnectedAsksForARoom)
{
    auto& ed = openEditor();
    ed.captureButton.setButtonText("Capture 15 s");
    ed.onCaptureClicked();
    EXPECT_EQ(ed.captureStatusLabel.getText(), "Connect or create a room first");
    EXPECT_FALSE(ed.capturing);
    // A refused capture has no end that could enable the button again, so it must never have been
    // disabled.
    EXPECT_TRUE(ed.captureButton.isEnabled());
    EXPECT_EQ(ed.captureButton.getButtonText(), "Capture 15 s");
}

// The disconnect cuts a capture of 15 s off after about one. The editor must treat the shorter
// recording as a success and let it be exported like a full one.
TEST_F(EditorCapture, DisconnectWhileCapturingEndsTheCaptureWithWhatItHolds)
{
    processor->prepareToPlay(48000.0, 256);
    auto& ed = openEditor();
    hostRoom();
    ed.setDiagnosticsExpanded(true);

    ed.onCaptureClicked();
    EXPECT_TRUE(ed.capturing);
    EXPECT_FALSE(ed.captureButton.isEnabled());
    EXPECT_EQ(ed.captureButton.getButtonText(), "Capturing...");
    EXPECT_FALSE(ed.saveWavButton.isEnabled());
    EXPECT_FALSE(ed.copyStatsButton.isEnabled());
    EXPECT_EQ(ed.captureStatusLabel.getText(), "Recording 15 s of send + receive...");
    saveArtefact("diagnostics-capturing");

    pump(1s);
    // Goes to the engine directly, so the editor gets no click and has to learn of the end from
    // its timer. The 3 s limit below is far less than the rest of the 15 s, so a capture that ran
    // on would fail the wait.
    processor->engine.disconnect();
    ASSERT_TRUE(waitForCaptureEnd(ed, 3s));
    EXPECT_TRUE(ed.captureButton.isEnabled());
    EXPECT_EQ(ed.captureButton.getButtonText(), "Capture 15 s");
    ASSERT_TRUE(ed.captureResult.hasSentAudio);
    // The number of tracks is taken from the result, as the message has to quote whatever count
    // there is.
    const auto tracks = static_cast<int>(ed.captureResult.tracks.size());
    EXPECT_GE(tracks, 2);
    EXPECT_EQ(ed.captureStatusLabel.getText(),
              "Captured " + juce::String(tracks) + " track(s) - Save WAV or Copy stats");
    EXPECT_TRUE(ed.saveWavButton.isEnabled());
    EXPECT_TRUE(ed.copyStatsButton.isEnabled());
    saveArtefact("diagnostics-captured");

    // The cut-short capture exports as any other, also after the disconnect.
    const auto picked = exportsFolder(home);
    ed.onCaptureFolderChosen(picked);
    const auto folders = childrenOf(picked);
    ASSERT_EQ(folders.size(), 1);
    for (const auto& t : ed.captureResult.tracks)
    {
        const auto back = readWav(folders[0].getChildFile(t.name + ".wav"));
        ASSERT_TRUE(back.has_value()) << t.name;
        EXPECT_EQ(back->rate, t.sampleRate);
        EXPECT_EQ(back->interleaved, t.samples);
    }
    EXPECT_TRUE(folders[0].getChildFile("diagnostics.txt").loadFileAsString().contains("=== Lumbrane Veltor capture ==="));
    processor->releaseResources();
}

TEST_F(EditorCapture, ANewConnectionDuringACaptureDoesNotLeaveTheButtonDisabled)
{
    processor->prepareToPlay(48000.0, 256);
    auto& ed = openEditor();
    hostRoom();
    ed.onCaptureClicked();
    ASSERT_TRUE(ed.capturing);
    pump(300ms);

    // Connecting again rewinds the taps without ending the capture.
    hostRoom();
    pump(200ms);
    // The engine has not ended the capture at this point, so what follows differs from the early
    // end in the disconnect test.
    ASSERT_FALSE(processor->engine.isCaptureComplete());

    // The limit has to cover more than a full capture of 15 s, as nothing cuts this one short.
    ASSERT_TRUE(waitForCaptureEnd(ed, 25s));
    EXPECT_TRUE(ed.captureButton.isEnabled());
    EXPECT_EQ(ed.captureButton.getButtonText(), "Capture 15 s");
    // The capture ends without a usable result, so saving and copying stay disabled, while the
    // capture button is free for another try.
    EXPECT_EQ(ed.captureStatusLabel.getText(), "Capture failed (not streaming?)");
    EXPECT_FALSE(ed.saveWavButton.isEnabled());
    EXPECT_FALSE(ed.copyStatsButton.isEnabled());
    processor->engine.disconnect();
    processor->releaseResources();
}

}  // namespace
