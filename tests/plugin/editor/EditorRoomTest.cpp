#include "plugin/editor/EditorFixture.h"

#include <atomic>
#include <mutex>
#include <set>

#include "net/Log.h"
#include "room/RoomOptions.h"
#include "support/HeldPort.h"
#include "support/PeerServerProcess.h"
#include "ui/Palette.h"

namespace {

using namespace std::chrono_literals;
using lumbrane::test::PeerServerProcess;

constexpr const char* serverKey = "editor-room-key";

// Rooms made through the editor on a real PeerJS server on loopback. The server wants a key of
// its own, which reaches the room only from the user's settings file; the TURN login the rooms
// hand their links is recorded.
class EditorRoom : public editortest::EditorFixture
{
protected:
    static void SetUpTestSuite()
    {
        lumbrane::setRtcConfigurationAdjuster([](rtc::Configuration& c) {
            c.enableLoopbackOnly = true;
            if (const int port = onlyPort.load(); port != 0)
                c.portRangeBegin = c.portRangeEnd = static_cast<uint16_t>(port);
            std::lock_guard lock(turnMutex);
            for (const auto& server : c.iceServers)
                if (server.type == rtc::IceServer::Type::Turn)
                    turnLogins.insert(server.username + ":" + server.password);
        });
        lumbrane::test::PeerServerOptions options;
        options.key = serverKey;
        server = new PeerServerProcess(options);
    }

    static void TearDownTestSuite()
    {
        delete server;
        server = nullptr;
        lumbrane::setRtcConfigurationAdjuster(nullptr);
    }

    void SetUp() override
    {
        EditorFixture::SetUp();
        auto& settings = processor->getSettingsFile();
        settings.setValue("apiKey", juce::String(serverKey));
        settings.setValue("turnUser", "editor-turn-user");
        settings.setValue("turnCredential", "editor-turn-secret");
        settings.saveIfNeeded();
    }

    juce::String url() const { return juce::String(server->url()); }

    // Through the form and the dialog, as a user does it.
    void createThroughTheEditor() { createThroughTheEditor(url()); }
    void createThroughTheEditor(const juce::String& serverUrl)
    {
        auto& e = *editor;
        e.serverEditor.setText(serverUrl, juce::dontSendNotification);
        e.createTab.triggerClick();
        editortest::pump(20ms);
        e.createButton.triggerClick();
        ASSERT_TRUE(editortest::pumpUntil([] { return currentAlert() != nullptr; }, 5s));
        currentAlert()->getTextEditor("name")->setText("Hostess", false);
        ASSERT_TRUE(pressAlertButton("Create"));
    }

    // Connect with a code on the join form and Join in the dialog, to the server at url.
    void joinThroughTheEditor(const juce::String& serverUrl)
    {
        auto& e = *editor;
        e.serverEditor.setText(serverUrl, juce::dontSendNotification);
        e.roomCodeEditor.setText("apple oak wave", juce::dontSendNotification);
        e.connectButton.triggerClick();
        ASSERT_TRUE(editortest::pumpUntil([] { return currentAlert() != nullptr; }, 5s));
        ASSERT_TRUE(pressAlertButton("Join"));
    }

    // A second processor that creates a room, through its engine.
    std::unique_ptr<LumbraneVeltorProcessor> hostingRoom()
    {
        auto host = std::make_unique<LumbraneVeltorProcessor>();
        lumbrane::ConnectSettings settings;
        settings.serverUrl = url();
        settings.apiKey = serverKey;
        settings.streamName = "Hostess";
        settings.createRoom = true;
        host->engine.connect(settings);
        return host;
    }

    // A second processor that joins the room with the code, through its engine.
    std::unique_ptr<LumbraneVeltorProcessor> guestJoining(const juce::String& code, const char* name)
    {
        auto guest = std::make_unique<LumbraneVeltorProcessor>();
        lumbrane::ConnectSettings settings;
        settings.serverUrl = url();
        settings.apiKey = serverKey;
        settings.streamName = name;
        settings.roomCode = code;
        guest->engine.connect(settings);
        return guest;
    }

    static bool sawTurnLogin(const std::string& login)
    {
        std::lock_guard lock(turnMutex);
        return turnLogins.count(login) != 0;
    }

    inline static PeerServerProcess* server = nullptr;
    // When set, the one UDP port every peer connection may use.
    inline static std::atomic<int> onlyPort{0};
    inline static std::mutex turnMutex;
    inline static std::set<std::string> turnLogins;
};

TEST_F(EditorRoom, CreateShowsTheConnectedFormWithTheNewCode)
{
    auto& e = openEditor();
    processor->roomCode = "apple-oak-wave";  // an earlier room's
    createThroughTheEditor();

    // At once, before the host has registered.
    auto& engine = processor->engine;
    ASSERT_TRUE(engine.isHosting());
    const auto code = engine.getRoomCode();
    ASSERT_TRUE(code.isNotEmpty());
    EXPECT_NE(code, "apple-oak-wave");
    const auto shown = code.replace("-", " ");
    EXPECT_TRUE(e.roomCodeDisplay.isVisible());
    EXPECT_TRUE(e.disconnectButton.isVisible());
    EXPECT_FALSE(e.createButton.isVisible());
    EXPECT_EQ(e.roomCodeDisplay.getText(), shown);
    EXPECT_EQ(processor->roomCode, code);
    EXPECT_EQ(e.roomCodeEditor.getText(), shown);
    // A busy machine may have let the room come up while the dialog closed: then the member
    // list already shows too.
    EXPECT_EQ(e.getHeight(), e.presencePanel.inRoom ? 592 : 564);
    EXPECT_FALSE(e.latencyBox.isEnabled());

    ASSERT_TRUE(editortest::pumpUntil([&] { return engine.isConnected(); }, 15s)) << engine.getStatusText();
    // The first member list: the host alone.
    ASSERT_TRUE(editortest::pumpUntil([&] { return e.presencePanel.inRoom; }, 5s));
    EXPECT_EQ(e.presencePanel.entries.size(), 1u);
    EXPECT_EQ(e.getHeight(), 592);
    EXPECT_EQ(e.chimeCount, 0);
    EXPECT_EQ(e.statusLabel.getText(), engine.getStatusText());
    EXPECT_TRUE(e.sendFileButton.isEnabled());
    saveArtefact("connected-created");

    // The server was given the key and the host's id.
    const auto connected = server->waitForEvent(PeerServerProcess::isEvent("connect", "lumbrane-" + code.toStdString()), 1s);
    ASSERT_TRUE(connected.has_value());
    EXPECT_NE(connected->data.value("url", std::string()).find(std::string("key=") + serverKey), std::string::npos);

    juce::SystemClipboard::copyTextToClipboard("before");
    e.copyButton.triggerClick();
    editortest::pump(30ms);
    EXPECT_EQ(juce::SystemClipboard::getTextFromClipboard(), shown);
    EXPECT_EQ(e.copyButton.getButtonText(), "Copied!");
    EXPECT_TRUE(editortest::pumpUntil([&] { return e.copyButton.getButtonText() == "Copy"; }, 3s));

    // A guest: a chime for the host that was alone, and a notice.
    auto guest = guestJoining(code, "Guest One");
    ASSERT_TRUE(editortest::pumpUntil([&] { return e.presencePanel.entries.size() == 2; }, 20s));
    EXPECT_EQ(e.chimeCount, 1);
    // The host may list the guest as "Peer" until its nickname is in.
    EXPECT_TRUE(e.presencePanel.toastText == "Guest One joined" || e.presencePanel.toastText == "Peer joined")
        << e.presencePanel.toastText;
    EXPECT_EQ(e.getHeight(), 614);
    saveArtefact("connected-created-guest");
    EXPECT_TRUE(sawTurnLogin("editor-turn-user:editor-turn-secret"));

    // Neither the key nor the TURN login reaches the log or the plug-in state.
    const auto log = lumbrane::Log::instance().dump();
    EXPECT_EQ(log.find(serverKey), std::string::npos);
    EXPECT_EQ(log.find("editor-turn-secret"), std::string::npos);
    juce::MemoryBlock state;
    processor->getStateInformation(state);
    EXPECT_FALSE(state.toString().contains(serverKey));
    EXPECT_FALSE(state.toString().contains("editor-turn"));

    guest->engine.disconnect();
    ASSERT_TRUE(editortest::pumpUntil([&] { return e.presencePanel.entries.size() == 1; }, 20s));
    EXPECT_TRUE(e.presencePanel.toastText == "Guest One left" || e.presencePanel.toastText == "Peer left")
        << e.presencePanel.toastText;
    EXPECT_EQ(e.chimeCount, 1);

    e.disconnectButton.triggerClick();
    editortest::pump(30ms);
    EXPECT_FALSE(engine.isHosting());
    EXPECT_TRUE(e.createButton.isVisible());
    EXPECT_TRUE(e.latencyBox.isEnabled());
    // The code stays for the join form.
    EXPECT_EQ(processor->roomCode, code);
    EXPECT_EQ(e.roomCodeEditor.getText(), shown);
    EXPECT_TRUE(editortest::pumpUntil([&] { return e.getHeight() == 630; }, 2s));
}

TEST_F(EditorRoom, JoinShowsTheConnectedFormOnceConnected)
{
    auto host = hostingRoom();
    ASSERT_TRUE(editortest::pumpUntil([&] { return host->engine.isConnected(); }, 15s));
    const auto code = host->engine.getRoomCode();

    processor->listenEnabled = true;
    auto& e = openEditor();
    e.serverEditor.setText(url(), juce::dontSendNotification);
    e.roomCodeEditor.setText(" " + code.toUpperCase().replace("-", "__") + " ", juce::dontSendNotification);
    e.nameEditor.setText("Guest", juce::dontSendNotification);
    e.connectButton.triggerClick();
    ASSERT_TRUE(editortest::pumpUntil([] { return currentAlert() != nullptr; }, 5s));
    ASSERT_TRUE(pressAlertButton("Join"));

    auto& engine = processor->engine;
    EXPECT_EQ(processor->roomCode, code);
    EXPECT_FALSE(engine.isHosting());
    // Still joining: the join form stays, offering to give up, with the latency box locked.
    if (!engine.isConnected())
    {
        EXPECT_FALSE(e.connectButton.isVisible());
        EXPECT_TRUE(e.disconnectButton.isVisible());
        EXPECT_FALSE(e.roomCodeDisplay.isVisible());
    }
    EXPECT_FALSE(e.latencyBox.isEnabled());

    ASSERT_TRUE(editortest::pumpUntil([&] { return e.roomCodeDisplay.isVisible(); }, 20s)) << engine.getStatusText();
    EXPECT_TRUE(engine.isConnected());
    EXPECT_EQ(e.roomCodeDisplay.getText(), code.replace("-", " "));
    EXPECT_TRUE(e.copyButton.isEnabled());
    EXPECT_FALSE(e.joinTab.isVisible());
    ASSERT_TRUE(editortest::pumpUntil([&] { return e.chimeCount == 1; }, 2s));
    EXPECT_EQ(e.presencePanel.entries.size(), 2u);
    EXPECT_EQ(e.getHeight(), 614);
    saveArtefact("connected-joined");

    // Listening: the host calls this listener; switching it off ends the stream, on brings it back.
    ASSERT_TRUE(editortest::pumpUntil([&] { return engine.getActiveStreamCount() == 1; }, 20s));
    ASSERT_TRUE(editortest::pumpUntil([&] { return e.statsLabel.getText().startsWith("1 incoming: Hostess"); }, 2s))
        << e.statsLabel.getText();
    e.listenToggle.triggerClick();
    editortest::pump(30ms);
    EXPECT_FALSE(processor->listenEnabled);
    EXPECT_FALSE(engine.isListenEnabled());
    EXPECT_EQ(engine.getActiveStreamCount(), 0);
    EXPECT_TRUE(editortest::pumpUntil([&] { return e.statsLabel.getText().isEmpty(); }, 2s));
    e.listenToggle.triggerClick();
    EXPECT_TRUE(editortest::pumpUntil([&] { return engine.getActiveStreamCount() == 1; }, 20s));
    EXPECT_TRUE(processor->listenEnabled);

    // The host goes: the client leaves the connected state and the join form returns.
    host->engine.disconnect();
    ASSERT_TRUE(editortest::pumpUntil([&] { return e.joinTab.isVisible(); }, 20s)) << engine.getStatusText();
    EXPECT_TRUE(e.connectButton.isVisible());
    EXPECT_FALSE(e.copyButton.isVisible());
    EXPECT_FALSE(e.disconnectButton.isVisible());
    EXPECT_TRUE(e.latencyBox.isEnabled()) << "nothing is connected or connecting";
    EXPECT_EQ(e.chimeCount, 1);
}

TEST_F(EditorRoom, CopyThenCloseWithinTheDelayDoesNothingLater)
{
    lumbrane::ConnectSettings settings;
    settings.serverUrl = url();
    settings.apiKey = serverKey;
    settings.createRoom = true;
    processor->engine.connect(settings);
    ASSERT_TRUE(editortest::pumpUntil([&] { return processor->engine.isConnected(); }, 15s));
    processor->roomCode = processor->engine.getRoomCode();

    // An editor opened on the running room shows it at once.
    auto& e = openEditor();
    EXPECT_TRUE(e.copyButton.isVisible());
    EXPECT_FALSE(e.latencyBox.isEnabled());
    EXPECT_EQ(e.roomCodeDisplay.getText(), processor->roomCode.replace("-", " "));
    e.onCopyRoomCodeClicked();
    e.onCopyRoomCodeClicked();
    EXPECT_EQ(e.copyButton.getButtonText(), "Copied!");
    closeEditor();
    editortest::pump(1700ms);
    EXPECT_EQ(juce::SystemClipboard::getTextFromClipboard(), processor->roomCode.replace("-", " "));
}

// A room that never comes up gives the create form back with the error in the status line,
// hands out no code (not the failed one, nor an earlier one), and keeps what was typed: the
// code in the join form, the name. The form is ready for another try.
TEST_F(EditorRoom, AFailedCreateGivesBackTheFormAndKeepsWhatWasTyped)
{
    const auto base = "ws://127.0.0.1:" + juce::String(server->port());
    struct Case
    {
        const char* name;
        juce::String serverUrl;
        juce::String apiKey;
        juce::String status;  // empty: whatever the engine says
    };
    const Case cases[] = {
        {"no-server-path", base, serverKey, "Signaling error: HTTP 400, no server path? Try " + base + "/peerjs"},
        {"key-refused", url(), "not-the-servers-key", {}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        processor->getSettingsFile().setValue("apiKey", c.apiKey);
        processor->roomCode = "apple-oak-wave";  // an earlier room's
        auto& e = openEditor();
        EXPECT_EQ(e.roomCodeEditor.getText(), "apple oak wave");
        e.roomCodeEditor.setText("pear plum fig", juce::dontSendNotification);
        e.nameEditor.setText("Hostess", juce::dontSendNotification);
        createThroughTheEditor(c.serverUrl);

        auto& engine = processor->engine;
        ASSERT_TRUE(engine.isHosting());
        ASSERT_TRUE(editortest::pumpUntil([&] { return engine.getRoomHost().status.load() == 3; }, 15s))
            << engine.getStatusText();
        const auto status = c.status.isNotEmpty() ? c.status : engine.getStatusText();
        ASSERT_TRUE(editortest::pumpUntil([&] { return e.statusLabel.getText() == status; }, 2s))
            << e.statusLabel.getText();
        ASSERT_TRUE(editortest::pumpUntil(
            [&] { return e.createButton.isVisible() && e.createButton.getState() == juce::Button::buttonNormal; }, 2s));

        EXPECT_TRUE(e.createTab.getToggleState());
        for (auto* shown : std::initializer_list<juce::Component*>{&e.joinTab, &e.createTab, &e.nameEditor})
            EXPECT_TRUE(shown->isVisible());
        for (auto* hidden : std::initializer_list<juce::Component*>{&e.connectedCodeLabel, &e.roomCodeDisplay,
                                                                    &e.copyButton, &e.disconnectButton})
            EXPECT_FALSE(hidden->isVisible());
        EXPECT_EQ(e.getHeight(), 630);
        EXPECT_TRUE(e.latencyBox.isEnabled()) << "the room is not up or being made";
        EXPECT_EQ(e.nameEditor.getText(), "Hostess");
        EXPECT_EQ(e.roomCodeEditor.getText(), "pear plum fig");
        EXPECT_EQ(processor->roomCode, "apple-oak-wave");
        juce::SystemClipboard::copyTextToClipboard("before");
        e.onCopyRoomCodeClicked();
        EXPECT_EQ(juce::SystemClipboard::getTextFromClipboard(), "before");
        {
            // As seen: the filled Create Room button, and the error written in the status line.
            const auto image = snapshot();
            const auto button = e.createButton.getBounds();
            EXPECT_GT(uitest::countNear(image, button, lumbrane::ui::Palette::accent, 20),
                      button.getWidth() * button.getHeight() / 2);
            EXPECT_GT(uitest::countNear(image, e.statusLabel.getBounds(), lumbrane::ui::Palette::mutedText, 40), 40);
            saveArtefact(juce::String("create-failed-") + c.name);
        }

        // The join form still holds the code typed there.
        e.joinTab.triggerClick();
        ASSERT_TRUE(editortest::pumpUntil([&] { return e.roomCodeEditor.isVisible(); }, 2s));
        EXPECT_EQ(e.roomCodeEditor.getText(), "pear plum fig");
        {
            const auto image = snapshot();
            EXPECT_GT(uitest::countNear(image, e.roomCodeEditor.getBounds().reduced(4), lumbrane::ui::Palette::text, 40),
                      40);
            saveArtefact(juce::String("create-failed-join-form-") + c.name);
        }

        // Another try, on the right server with the right key, makes the room.
        processor->getSettingsFile().setValue("apiKey", juce::String(serverKey));
        createThroughTheEditor();
        ASSERT_TRUE(editortest::pumpUntil([&] { return engine.isConnected(); }, 15s)) << engine.getStatusText();
        EXPECT_TRUE(e.roomCodeDisplay.isVisible());
        EXPECT_EQ(e.roomCodeDisplay.getText(), engine.getRoomCode().replace("-", " "));
        e.onDisconnectClicked();
        closeEditor();
    }
}

// A join that fails hands the window back: the join form with Connect, the latency mode free.
TEST_F(EditorRoom, AFailedJoinGivesBackTheFormAndTheLatencyMode)
{
    auto& e = openEditor();
    joinThroughTheEditor("ws://127.0.0.1:1/peerjs");
    auto& client = processor->engine.getRoomClient();
    ASSERT_TRUE(editortest::pumpUntil([&] { return client.status.load() == 3; }, 15s));
    ASSERT_TRUE(editortest::pumpUntil([&] { return e.statusLabel.getText().contains("Connection refused"); }, 2s))
        << e.statusLabel.getText();
    // (Past the brief pressed look of the click that started the join.)
    EXPECT_TRUE(editortest::pumpUntil(
        [&] { return e.connectButton.isVisible() && e.connectButton.getState() == juce::Button::buttonNormal; }, 2s));
    EXPECT_FALSE(e.disconnectButton.isVisible());
    EXPECT_TRUE(e.joinTab.isVisible());
    EXPECT_TRUE(e.latencyBox.isEnabled());
    EXPECT_EQ(e.getHeight(), 682);
    const auto image = snapshot();
    EXPECT_GT(uitest::countNear(image, e.connectButton.getBounds(), lumbrane::ui::Palette::accent, 20),
              e.connectButton.getWidth() * e.connectButton.getHeight() / 2);
    saveArtefact("join-failed");

    // The mode can be chosen again, for the next connection.
    e.latencyBox.setSelectedId(3, juce::sendNotificationSync);
    EXPECT_EQ(processor->streamMode, 2);
}

// A join whose data link to the host cannot be made (here the one UDP port the peer
// connections may use is taken, so ICE finds no path) says why in the status line and gives
// the join form back; once links can be made again, the next try joins.
TEST_F(EditorRoom, AJoinWhoseLinkFailsSaysWhyAndCanBeTriedAgain)
{
    auto host = hostingRoom();
    ASSERT_TRUE(editortest::pumpUntil([&] { return host->engine.isConnected(); }, 15s)) << host->engine.getStatusText();
    const auto code = host->engine.getRoomCode();

    lumbrane::test::HeldPort held;
    ASSERT_NE(held.port, 0);
    onlyPort = held.port;
    auto& e = openEditor();
    e.serverEditor.setText(url(), juce::dontSendNotification);
    e.roomCodeEditor.setText(code.replace("-", " "), juce::dontSendNotification);
    e.connectButton.triggerClick();
    ASSERT_TRUE(editortest::pumpUntil([] { return currentAlert() != nullptr; }, 5s));
    ASSERT_TRUE(pressAlertButton("Join"));

    const juce::String failed = "Could not connect to the host: no network path";
    const bool sawFailure = editortest::pumpUntil([&] { return e.statusLabel.getText() == failed; }, 15s);
    onlyPort = 0;
    ASSERT_TRUE(sawFailure) << e.statusLabel.getText();
    EXPECT_TRUE(editortest::pumpUntil(
        [&] { return e.connectButton.isVisible() && e.connectButton.getState() == juce::Button::buttonNormal; }, 2s));
    EXPECT_FALSE(e.disconnectButton.isVisible());
    EXPECT_TRUE(e.latencyBox.isEnabled());
    EXPECT_EQ(e.roomCodeEditor.getText(), code.replace("-", " "));
    {
        const auto image = snapshot();
        EXPECT_GT(uitest::countNear(image, e.connectButton.getBounds(), lumbrane::ui::Palette::accent, 20),
                  e.connectButton.getWidth() * e.connectButton.getHeight() / 2);
        EXPECT_GT(uitest::countNear(image, e.statusLabel.getBounds(), lumbrane::ui::Palette::mutedText, 40), 40);
        saveArtefact("join-link-failed");
    }

    e.connectButton.triggerClick();
    ASSERT_TRUE(editortest::pumpUntil([] { return currentAlert() != nullptr; }, 5s));
    ASSERT_TRUE(pressAlertButton("Join"));
    ASSERT_TRUE(editortest::pumpUntil([&] { return e.roomCodeDisplay.isVisible(); }, 15s))
        << e.statusLabel.getText();
    EXPECT_EQ(e.statusLabel.getText(), "Connected to room");
    e.onDisconnectClicked();
    host->engine.disconnect();
}

// A join that is still trying (here the server holds back its answer) can be given up from
// the window: its action row offers Cancel in place of Connect.
TEST_F(EditorRoom, AJoinStillTryingCanBeGivenUp)
{
    lumbrane::test::PeerServerOptions options;
    options.key = serverKey;
    options.openDelay = 30s;
    PeerServerProcess slow(options);

    auto& e = openEditor();
    joinThroughTheEditor(juce::String(slow.url()));
    auto& client = processor->engine.getRoomClient();
    editortest::pump(300ms);
    ASSERT_EQ(client.status.load(), 1) << processor->engine.getStatusText();
    EXPECT_TRUE(editortest::pumpUntil([&] { return e.statusLabel.getText() == "Contacting signaling server"; }, 2s))
        << e.statusLabel.getText();

    EXPECT_FALSE(e.connectButton.isVisible());
    EXPECT_TRUE(e.disconnectButton.isVisible());
    EXPECT_EQ(e.disconnectButton.getButtonText(), "Cancel");
    EXPECT_EQ(e.disconnectButton.getBounds(), e.connectButton.getBounds());
    EXPECT_TRUE(e.roomCodeEditor.isVisible());
    EXPECT_FALSE(e.roomCodeDisplay.isVisible());
    EXPECT_FALSE(e.latencyBox.isEnabled());
    EXPECT_EQ(e.getHeight(), 682);
    {
        // A plain button on its surface, its text in the accent: not the filled Connect.
        const auto image = snapshot();
        const auto row = e.disconnectButton.getBounds();
        EXPECT_GT(uitest::countNear(image, row, lumbrane::ui::Palette::surface, 8), row.getWidth() * row.getHeight() / 2);
        EXPECT_GT(uitest::countNear(image, row, lumbrane::ui::Palette::accent, 40), 20);
        saveArtefact("join-trying");
    }

    e.disconnectButton.triggerClick();
    ASSERT_TRUE(editortest::pumpUntil([&] { return client.status.load() == 0; }, 5s));
    EXPECT_TRUE(editortest::pumpUntil([&] { return e.statusLabel.getText() == "Not connected"; }, 2s));
    EXPECT_TRUE(e.connectButton.isVisible());
    EXPECT_FALSE(e.disconnectButton.isVisible());
    EXPECT_TRUE(e.latencyBox.isEnabled());
    saveArtefact("join-given-up");
}

// The server refuses a socket outside its path with HTTP 400; a URL typed without the path
// gets the URL to try in the status line.
TEST_F(EditorRoom, AServerUrlWithoutItsPathGetsAHint)
{
    const auto base = "ws://127.0.0.1:" + juce::String(server->port());
    const juce::String hint = "Signaling error: HTTP 400, no server path? Try " + base + "/peerjs";
    auto& e = openEditor();
    for (const auto& [typed, expected] : std::vector<std::pair<juce::String, juce::String>>{
             {base, hint}, {base + "/", hint}, {base + "/elsewhere", "Signaling error: WebSocket handshake failed: HTTP 400"}})
    {
        SCOPED_TRACE(typed);
        joinThroughTheEditor(typed);
        auto& client = processor->engine.getRoomClient();
        ASSERT_TRUE(editortest::pumpUntil([&] { return client.status.load() == 3; }, 15s));
        ASSERT_TRUE(editortest::pumpUntil([&] { return e.statusLabel.getText() == expected; }, 2s))
            << e.statusLabel.getText();
    }
    // The line holds it: the label squeezes a text a little before it cuts it off.
    EXPECT_LT(juce::Font(12.0f).getStringWidthFloat(hint), e.statusLabel.getWidth() * 1.25f);
    joinThroughTheEditor(base);
    ASSERT_TRUE(editortest::pumpUntil([&] { return e.statusLabel.getText() == hint; }, 15s));
    saveArtefact("join-hint-server-path");
}

}  // namespace
