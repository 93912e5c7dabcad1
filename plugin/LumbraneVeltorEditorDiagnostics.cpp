/*
 * Runs the editor's diagnostics: a timed audio capture, its export as WAV files with a text
 * report, and the log that can be shown or copied. A click clears the stored result and starts the
 * engine's capture; finishCapture, reached from the editor's timer or from a delayed deadline,
 * fetches the result that the save and copy buttons then work on. Saving passes through an
 * asynchronous folder chooser, whose handler makes a new folder and writes a file per track.
 * Delayed callbacks hold a SafePointer, since the editor may be closed before they run.
 */
#include "LumbraneVeltorEditor.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include "net/Log.h"
#include "ui/NotificationChime.h"

namespace {

constexpr int copyRevertMs = 1500;
const juce::String captureText{"Capture 15 s"};
const juce::String copyLogText{"Copy log"};
const juce::String copyStatsText{"Copy stats"};

// Decides whether a capture can be exported. Tracks alone are not enough: a result that has them
// but reports no sent audio still counts as a failed capture.
bool usable(const lumbrane::CaptureResult& result)
{
    return result.hasSentAudio && !result.tracks.empty();
}

// A track's file name, kept to letters, digits, "-" and "_" so that no name can point
// outside the export folder.
juce::String trackFileName(const juce::String& trackName)
{
    juce::String name;
    // The ASCII test matters because isLetterOrDigit also accepts accented letters. A track called
    // "Gé 1" becomes "G__1.wav": one underscore for the accented letter and one for the space.
    for (auto c : trackName)
        name << ((c < 128 && juce::CharacterFunctions::isLetterOrDigit(c)) || c == '-' || c == '_'
                     ? juce::String::charToString(c)
                     : juce::String("_"));
    return (name.isEmpty() ? juce::String("track") : name) + ".wav";
}

juce::String withCrLf(const juce::String& text)
{
    // Existing CRLF pairs are reduced to LF first; otherwise the second replace would turn them
    // into "\r\r\n". Text with mixed endings comes out uniform.
    return text.replace("\r\n", "\n").replace("\n", "\r\n");
}

}  // namespace

void LumbraneVeltorEditor::onCaptureClicked()
{
    if (!pluginProcessor.engine.isConnected())
    {
        captureStatusLabel.setText("Connect or create a room first", juce::dontSendNotification);
        return;
    }
    pluginProcessor.engine.startCapture();
    // While this is set, timerCallback asks the engine on each tick whether the capture is
    // complete.
    capturing = true;
    // Dropping the old result makes usable() fail, so nothing from the previous capture can be
    // saved under the new one.
    captureResult = {};
    captureButton.setEnabled(false);
    captureButton.setButtonText("Capturing...");
    saveWavButton.setEnabled(false);
    copyStatsButton.setEnabled(false);
    captureStatusLabel.setText("Recording " + juce::String(15) + " s of send + receive...",
                               juce::dontSendNotification);

    // The engine ends a capture that a disconnect cuts short; one whose taps a new connection
    // rewound would never end, and the button would stay disabled for good.
    const int generation = ++captureGeneration;
    juce::Component::SafePointer<LumbraneVeltorEditor> safe(this);
    // The deadline acts only on the capture that set it. If capture 1 has finished and capture 2
    // is running, the callback of 1 holds generation 1, finds 2 and leaves it alone.
    juce::Timer::callAfterDelay(captureDeadlineMs, [safe, generation] {
        if (safe != nullptr && safe->capturing && safe->captureGeneration == generation)
            safe->finishCapture();
    });
}

// Called by the timer once the engine is done, or by the deadline if that comes first. Clearing
// capturing turns the later of the two into a no-op for this capture.
void LumbraneVeltorEditor::finishCapture()
{
    capturing = false;
    captureResult = pluginProcessor.engine.getCaptureResult();
    captureButton.setEnabled(true);
    captureButton.setButtonText(captureText);
    const bool ok = usable(captureResult);
    saveWavButton.setEnabled(ok);
    copyStatsButton.setEnabled(ok);
    captureStatusLabel.setText(ok ? "Captured " + juce::String(static_cast<int>(captureResult.tracks.size())) +
                                        " track(s) - Save WAV or Copy stats"
                                  : juce::String("Capture failed (not streaming?)"),
                               juce::dontSendNotification);
}

void LumbraneVeltorEditor::onSaveWavClicked()
{
    if (!usable(captureResult))
        return;
    // The call returns at once; onCaptureFolderChosen runs later and reads captureResult then.
    launchChooser(std::make_unique<juce::FileChooser>("Choose a folder for the diagnostic WAVs", getDownloadFolder(),
                                                      juce::String()),
                  juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectDirectories,
                  &LumbraneVeltorEditor::onCaptureFolderChosen);
}

// Returns an empty File on failure, which the caller must test for before building paths from it.
juce::File LumbraneVeltorEditor::makeExportFolder(const juce::File& parent) const
{
    // Each export gets a folder of its own: a second one in the same second takes a suffix
    // instead of overwriting the first.
    const juce::String base = "lumbrane-capture-" + juce::Time::getCurrentTime().formatted("%Y%m%d-%H%M%S");
    // The first try has no suffix, the second ends in "-2" and the last in "-100". If all are
    // taken, the export fails rather than reusing a folder.
    for (int attempt = 1; attempt <= 100; ++attempt)
    {
        const auto folder = parent.getChildFile(attempt == 1 ? base : base + "-" + juce::String(attempt));
        if (folder.exists())
            continue;
        // A refusal ends the search, because it concerns the parent folder and another suffix
        // would not help.
        if (!folder.createDirectory().wasOk() || !folder.isDirectory())
            return {};
        return folder;
    }
    return {};
}

bool LumbraneVeltorEditor::writeDiagnosticsReport(const juce::File& folder) const
{
    const auto report = folder.getChildFile("diagnostics.txt");
    // The flags ask for UTF-8 without a byte order mark, and the null line ending tells JUCE to
    // write the CRLFs from withCrLf unchanged.
    return report.replaceWithText(withCrLf(buildLogHeader() + captureResult.report), false, false, nullptr);
}

void LumbraneVeltorEditor::onCaptureFolderChosen(const juce::File& picked)
{
    // A cancelled chooser delivers an empty File, so this is also the cancel path.
    if (picked.getFullPathName().isEmpty() || !picked.isDirectory())
        return;
    const auto folder = makeExportFolder(picked);
    if (folder == juce::File())
    {
        captureStatusLabel.setText("Export failed: could not create a folder in " + picked.getFullPathName(),
                                   juce::dontSendNotification);
        return;
    }

    int count = 0;
    const int total = static_cast<int>(captureResult.tracks.size());
    // A track that fails does not stop the rest; the gap between count and total later tells the
    // user that the export is incomplete.
    for (const auto& track : captureResult.tracks)
    {
        const auto file = folder.getChildFile(trackFileName(track.name));
        // Second guard after trackFileName: the file must sit directly in the export folder.
        if (file.getParentDirectory() == folder && writeCaptureTrack(file, track))
            ++count;
    }
    const bool reportWritten = writeDiagnosticsReport(folder);

    juce::String text;
    if (count == total && reportWritten)
        text << "Saved " << count << " WAV(s) to " << folder.getFullPathName();
    else
        text << "Export incomplete: saved " << count << " of " << total << " WAV(s)"
             << (reportWritten ? "" : ", diagnostics.txt not written") << " in " << folder.getFullPathName();
    captureStatusLabel.setText(text, juce::dontSendNotification);
}

// Splits the interleaved samples into one array per channel, as the JUCE writer wants them, writes
// them and then judges success by the size of the finished file as well as by the writer's answer.
bool LumbraneVeltorEditor::writeCaptureTrack(const juce::File& file, const lumbrane::CaptureTrack& track)
{
    const int channels = std::max(1, track.channels);
    // Integer division drops an incomplete last frame: 7 samples in 2 channels give 3 frames.
    const auto frames = track.samples.size() / static_cast<std::size_t>(channels);
    // The writer takes its frame count as an int, hence the upper bound. An empty track is refused
    // too and so counts as not saved.
    if (frames < 1 || frames > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return false;

    std::vector<std::vector<float>> planes(static_cast<std::size_t>(channels), std::vector<float>(frames));
    // With 2 channels, frame 3 is read from samples 6 and 7, which go to index 3 of planes 0 and
    // 1.
    for (std::size_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            planes[static_cast<std::size_t>(c)][i] = track.samples[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)];
    // These point into planes, which must not be resized until the write is over.
    std::vector<const float*> pointers;
    for (const auto& plane : planes)
        pointers.push_back(plane.data());

    // FileOutputStream opens an existing file at its end instead of emptying it, so old content
    // has to be deleted first.
    if (file.exists() && !file.deleteFile())
        return false;
    auto stream = std::make_unique<juce::FileOutputStream>(file, 16384);
    if (!stream->openedOk())
        return false;

    // The layout must have as many channels as are written; a count without a matching named
    // layout gets plain discrete channels.
    auto layout = juce::AudioChannelSet::canonicalChannelSet(channels);
    if (layout.size() != channels)
        layout = juce::AudioChannelSet::discreteChannels(channels);
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer(
        wav.createWriterFor(stream.get(), track.sampleRate, layout, 32, {}, 0));
    // On failure the writer has not taken the stream, so the unique_ptr still deletes it.
    if (writer == nullptr)
        return false;
    stream.release();  // the writer owns it now

    const bool written = writer->writeFromFloatArrays(pointers.data(), channels, static_cast<int>(frames));
    // Destroying the writer deletes the stream too, which flushes the buffered data. The size
    // check below is only meaningful after that.
    writer.reset();
    // The header is completed as the writer goes; a short file means the disk refused it.
    const auto dataBytes = static_cast<juce::int64>(frames) * channels * 4;
    return written && file.getSize() >= dataBytes + 44;
}

void LumbraneVeltorEditor::onCopyStatsClicked()
{
    if (!captureResult.hasSentAudio)
        return;
    juce::SystemClipboard::copyTextToClipboard(buildLogHeader() + captureResult.report);
    copyStatsButton.setButtonText("Copied!");
    juce::Component::SafePointer<LumbraneVeltorEditor> safe(this);
    juce::Timer::callAfterDelay(copyRevertMs, [safe] {
        if (safe != nullptr)
            safe->restoreCopyStatsText();
    });
}

// Shared preamble of the copied log, the copied stats and diagnostics.txt. It reads the
// processor's settings at the time of the call, which may have changed since the capture.
juce::String LumbraneVeltorEditor::buildLogHeader() const
{
    const auto& p = pluginProcessor;
    // Stays in place for a stream mode other than 1 or 2, which matches how startConnection maps
    // such values to 0.
    juce::String mode = "compatible";
    if (p.streamMode == 1)
        mode = "low-latency";
    else if (p.streamMode == 2)
        mode = "ultra-low";

    juce::String h;
    h << "=== Lumbrane Veltor log ===\n";
    h << "plugin: 0.10.0\n";
    h << "os: " << juce::SystemStats::getOperatingSystemName() << "\n";
    h << "host: " << juce::PluginHostType().getHostDescription() << "\n";
    h << "server: " << (p.serverUrl.isEmpty() ? juce::String("(default broker)") : p.serverUrl) << "\n";
    h << "room: " << p.roomCode << "\n";
    h << "mode: " << mode << "\n";
    h << "jitterTargetMs: " << (p.jitterTargetMs <= 0 ? juce::String("auto") : juce::String(p.jitterTargetMs)) << "\n";
    h << "skipTlsVerify: " << (p.skipTlsVerify ? "yes" : "no") << "\n";
    // 27 is the length of the title line, so the closing rule is as wide as the opening one.
    h << juce::String::repeatedString("=", 27) << "\n";
    return h;
}

void LumbraneVeltorEditor::onShowLogClicked()
{
    logShown = !logShown;
    showLogButton.setButtonText(logShown ? "Hide log" : "Show log");
    // The log needs both flags: it stays hidden while the diagnostics section is collapsed.
    logView.setVisible(diagnosticsExpanded && logShown);
    updateHeight();
}

void LumbraneVeltorEditor::onCopyLogClicked()
{
    // The dump is a std::string of UTF-8; JUCE's plain char constructor expects ASCII, hence
    // fromUTF8.
    juce::SystemClipboard::copyTextToClipboard(buildLogHeader() +
                                               juce::String::fromUTF8(lumbrane::Log::instance().dump().c_str()));
    copyLogButton.setButtonText("Copied!");
    juce::Component::SafePointer<LumbraneVeltorEditor> safe(this);
    juce::Timer::callAfterDelay(copyRevertMs, [safe] {
        if (safe != nullptr)
            safe->restoreCopyLogText();
    });
}

void LumbraneVeltorEditor::onVerboseToggled()
{
    const bool on = verboseToggle.getToggleState();
    lumbrane::Log::instance().setVerbose(on);
    lumbrane::Log::info(on ? "verbose logging enabled" : "verbose logging disabled");
}

void LumbraneVeltorEditor::restoreCopyLogText()
{
    copyLogButton.setButtonText(copyLogText);
}

void LumbraneVeltorEditor::restoreCopyStatsText()
{
    copyStatsButton.setButtonText(copyStatsText);
}

// The timer calls this repeatedly while the log is shown, so unchanged text returns early and
// leaves the caret and selection alone.
void LumbraneVeltorEditor::refreshLogView()
{
    const auto text = juce::String::fromUTF8(lumbrane::Log::instance().dump().c_str());
    if (text == logView.getText())
        return;
    // Both values must be read before setText replaces the text they describe.
    const int caret = logView.getCaretPosition();
    const int length = logView.getTotalNumChars();
    logView.setText(text, juce::dontSendNotification);
    // A caret at the end means the reader follows the log. With 200 characters, positions 199 and
    // 200 jump to the new end, which JUCE clamps from the maximum; position 150 does not.
    if (caret >= length - 1)
        logView.setCaretPosition(std::numeric_limits<int>::max());
}

// The player owns the chime's thread: the editor may go while it plays, and the framework's
// shutdown waits for it.
void LumbraneVeltorEditor::playNotificationChime()
{
    lumbrane::ui::ChimePlayer::get().play(lumbrane::ui::makeChimeBuffer());
}
