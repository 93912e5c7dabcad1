#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "LumbraneVeltorProcessor.h"
#include "engine/CaptureBuffer.h"
#include "ui/IconTextButton.h"
#include "ui/PresencePanel.h"
#include "ui/TransferList.h"
#include "ui/VeltorLookAndFeel.h"

// The plug-in's window: one 380-pixel column with the room forms, the send meter, the status
// line, the members, listening, files and the Advanced, Diagnostics and About sections. It polls
// the processor's engine on a timer; nothing below calls it. Message thread only.
class LumbraneVeltorEditor : public juce::AudioProcessorEditor,
                             public juce::FileDragAndDropTarget,
                             public juce::Timer
{
public:
    enum Mode : int
    {
        join = 0,
        create = 1
    };

    static constexpr int editorWidth = 380;
    static constexpr int timerIntervalMs = 33;

    explicit LumbraneVeltorEditor(LumbraneVeltorProcessor& processor);
    ~LumbraneVeltorEditor() override;

    void paint(juce::Graphics& g) override;
    // The drop overlay goes over the controls, so all of it shows.
    void paintOverChildren(juce::Graphics& g) override;
    void resized() override;

    bool isInterestedInFileDrag(const juce::StringArray& files) override;
    void fileDragEnter(const juce::StringArray& files, int x, int y) override;
    void fileDragExit(const juce::StringArray& files) override;
    void filesDropped(const juce::StringArray& files, int x, int y) override;

    void timerCallback() override;

    // Layout and sections.
    int getDesiredHeight() const;
    void updateHeight();
    void setAdvancedExpanded(bool on);
    void setDiagnosticsExpanded(bool on);
    void setAboutExpanded(bool on);
    void onAdvancedHeaderClicked();
    void onDiagnosticsHeaderClicked();
    void onAboutHeaderClicked();
    // The connected-room form: a room being made or up (or in trouble with members still in
    // it), or the client connected. A create that failed gives the create form back.
    bool showsConnectedForm() const;
    // A room being made or up, or a join trying or connected: the latency mode is fixed then.
    bool connectionUnderWay() const;
    // A join still trying to reach its room: the join form offers to give it up.
    bool joinUnderWay() const;
    // Follows the connection on each tick: the latency box, and a new layout when the form
    // changed.
    void followConnection(bool presenceTick);
    // The code of the room in use while it is being made or is up; empty otherwise, so a code
    // that failed or belongs to an earlier room is never shown or copied.
    juce::String liveRoomCode();
    // A stored code (apple-oak-wave) as people read it (apple oak wave).
    static juce::String shownRoomCode(const juce::String& stored);

    // Transfer list and download folder.
    void refreshTransferList();
    juce::File getDownloadFolder() const;

    // Room actions and the display-name dialog.
    void onJoinTabClicked();
    void onCreateTabClicked();
    void setRoomMode(Mode m);
    juce::String getNormalizedRoomCode() const;
    void onConnectClicked();
    void onCreateRoomClicked();
    void showDisplayNameDialog(bool createRoom);
    void onDisplayNameDialogClosed(int result);
    void applySettingsToProcessor();
    void startConnection(bool createRoom);
    void onDisconnectClicked();
    void onCopyRoomCodeClicked();
    void restoreCopyText();

    // Listening and advanced controls.
    void onListenToggled();
    void onVolumeChanged();
    void onMuteToggled();
    void onLatencyModeChanged();
    void onJitterChanged();
    static juce::String jitterTextFromValue(double value);
    static double jitterValueFromText(const juce::String& text);

    // File transfer.
    void onSendFileClicked();
    void onFileToSendChosen(const juce::File& file);
    void onChooseFolderClicked();
    void onDownloadFolderChosen(const juce::File& folder);
    void onAskBeforeReceivingToggled();
    void promptIncomingFiles();
    void onIncomingFileDialogClosed(int result, std::uint32_t transferId);

    // Diagnostics.
    void onCaptureClicked();
    void finishCapture();
    void onSaveWavClicked();
    void onCaptureFolderChosen(const juce::File& folder);
    static bool writeCaptureTrack(const juce::File& file, const lumbrane::CaptureTrack& track);
    void onCopyStatsClicked();
    juce::String buildLogHeader() const;
    void onShowLogClicked();
    void onCopyLogClicked();
    void onVerboseToggled();
    void restoreCopyLogText();
    void restoreCopyStatsText();
    void refreshLogView();

    // Notification chime.
    void playNotificationChime();

    // Members in construction order; public so that tests can drive and read the controls
    // as a person would see them.
    int mode = join;
    LumbraneVeltorProcessor& pluginProcessor;
    lumbrane::ui::VeltorLookAndFeel lookAndFeel;
    juce::Label titleLabel;
    juce::TextButton joinTab;
    juce::TextButton createTab;
    juce::Label hintLabel;
    juce::Label roomCodeLabel;
    juce::TextEditor roomCodeEditor;
    juce::Label nameLabel;
    juce::TextEditor nameEditor;
    juce::TextButton connectButton;
    juce::TextButton createButton;
    juce::Label connectedCodeLabel;
    juce::Label roomCodeDisplay;
    juce::TextButton copyButton;
    juce::TextButton disconnectButton;
    juce::Label statusLabel;
    lumbrane::ui::PresencePanel presencePanel;
    juce::ToggleButton listenToggle;
    juce::Slider volumeSlider;
    juce::Label statsLabel;
    juce::ToggleButton muteToggle;
    bool dragHover = false;
    std::set<std::uint32_t> offeredTransferIds;
    juce::Label fileTransferLabel;
    lumbrane::ui::IconTextButton sendFileButton;
    lumbrane::ui::TransferList transferList;
    std::unique_ptr<juce::FileChooser> chooser;
    lumbrane::ui::IconTextButton advancedHeader;
    juce::Label qualityLabel;
    juce::ComboBox qualityBox;
    juce::Label latencyLabel;
    juce::ComboBox latencyBox;
    juce::Label jitterLabel;
    juce::Slider jitterSlider;
    juce::Label downloadsLabel;
    lumbrane::ui::IconTextButton folderButton;
    juce::Label serverLabel;
    juce::TextEditor serverEditor;
    juce::ToggleButton skipTlsToggle;
    juce::ToggleButton askToggle;
    bool advancedExpanded = false;
    lumbrane::ui::IconTextButton diagnosticsHeader;
    juce::TextButton captureButton;
    juce::TextButton saveWavButton;
    juce::TextButton copyStatsButton;
    juce::Label captureStatusLabel;
    bool capturing = false;
    lumbrane::CaptureResult captureResult;
    juce::TextButton showLogButton;
    juce::TextButton copyLogButton;
    juce::ToggleButton verboseToggle;
    juce::TextEditor logView;
    bool logShown = false;
    bool diagnosticsExpanded = false;
    int tickCount = 0;
    lumbrane::ui::IconTextButton aboutHeader;
    juce::Label aboutLabel;
    juce::HyperlinkButton projectLink;
    bool aboutExpanded = false;
    int lastPresenceHeight = 0;
    bool wasConnected = false;
    int lastPeerCount = 0;
    juce::Rectangle<int> meterArea;

    // Raised wherever the timer plays the chime, so its decisions can be checked without sound.
    int chimeCount = 0;
    // What the presence update reads: the side in use, its status and its members. It reads
    // the engine unless a test feeds lists of its own.
    struct PresenceReading
    {
        bool hosting = false;
        int status = 0;
        std::vector<lumbrane::PresenceEntry> entries;
    };
    std::function<PresenceReading()> presenceSource;

private:
    // Layout helpers (editor core).
    struct MeterBars
    {
        int width[2] = {0, 0};
        bool hot[2] = {false, false};
        int height = 0;
    };
    MeterBars meterBars() const;
    // Which form the last layout showed: the join or create form, the join form while a join
    // tries, the connected form.
    enum class Form
    {
        notConnected,
        joining,
        connected
    };
    Form currentForm() const;
    Form laidOutForm = Form::notConnected;
    static void layoutLabelledRow(juce::Rectangle<int>& area, juce::Label& label, juce::Component& control);
    // Timer helpers.
    // The engine's status as the status line shows it, with a hint where the text alone
    // leaves a user stuck.
    juce::String withServerHint(const juce::String& status) const;
    void updatePresence();
    void updateStatsLine();
    void followRoomCode();
    juce::String lastStatusText;
    bool statusTextRead = false;
    // The code a Create made, until its room is up; withdrawn when the room fails before that,
    // and the code and the join form's text from before the Create come back.
    juce::String pendingCreateCode;
    juce::String codeBeforeCreate;
    juce::String typedBeforeCreate;
    // Display-name dialog state, while it is open.
    juce::Component::SafePointer<juce::AlertWindow> nameDialog;
    bool nameDialogCreatesRoom = false;
    juce::String nameDialogSavedName;
    // File-transfer helpers.
    // Makes `next` the one open chooser (closing any other) and launches it without waiting;
    // its result goes to `handler` while the editor exists.
    void launchChooser(std::unique_ptr<juce::FileChooser> next, int flags,
                       void (LumbraneVeltorEditor::*handler)(const juce::File&));
    // Diagnostics helpers.
    // A capture that outlives its 15 s by this much can no longer fill (a new connection
    // rewound its taps): it is finished with what it holds.
    static constexpr int captureDeadlineMs = 18000;
    int captureGeneration = 0;
    juce::File makeExportFolder(const juce::File& parent) const;
    bool writeDiagnosticsReport(const juce::File& folder) const;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(LumbraneVeltorEditor)
};
