#include "plugin/editor/EditorFixture.h"

#include <mutex>
#include <set>

#include "net/Log.h"
#include "room/RoomOptions.h"
#include "support/PeerServerProcess.h"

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
    void createThroughTheEditor()
    {
        auto& e = *editor;
        e.serverEditor.setText(url(), juce::dontSendNotification);
        e.createTab.triggerClick();
        editortest::pump(20ms);
        e.createButton.triggerClick();
        ASSERT_TRUE(editortest::pumpUntil([] { return currentAlert() != nullptr; }, 5s));
        currentAlert()->getTextEditor("name")->setText("Hostess", false);
        ASSERT_TRUE(pressAlertButton("Create"));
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
    EXPECT_EQ(e.getHeight(), 564);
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
    auto host = std::make_unique<LumbraneVeltorProcessor>();
    {
        lumbrane::ConnectSettings settings;
        settings.serverUrl = url();
        settings.apiKey = serverKey;
        settings.streamName = "Hostess";
        settings.createRoom = true;
        host->engine.connect(settings);
    }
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
    // Still joining: the join form stays, with the latency box locked.
    if (!engine.isConnected())
    {
        EXPECT_TRUE(e.connectButton.isVisible());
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
    EXPECT_FALSE(e.latencyBox.isEnabled());  // until Disconnect
    EXPECT_EQ(e.chimeCount, 1);
    e.onDisconnectClicked();
    EXPECT_TRUE(e.latencyBox.isEnabled());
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

// A room that never comes up (here the server refuses the key) leaves no code to show, copy or
// join later: not the failed one, nor an earlier one.
TEST_F(EditorRoom, AFailedCreateHandsOutNoCode)
{
    processor->getSettingsFile().setValue("apiKey", "not-the-servers-key");
    processor->roomCode = "apple-oak-wave";
    auto& e = openEditor();
    EXPECT_EQ(e.roomCodeEditor.getText(), "apple oak wave");
    createThroughTheEditor();

    auto& engine = processor->engine;
    ASSERT_TRUE(engine.isHosting());
    ASSERT_TRUE(editortest::pumpUntil([&] { return engine.getRoomHost().status.load() == 3; }, 15s))
        << engine.getStatusText();
    editortest::pump(100ms);

    EXPECT_TRUE(e.roomCodeDisplay.isVisible());
    EXPECT_EQ(e.roomCodeDisplay.getText(), "");
    EXPECT_FALSE(e.copyButton.isEnabled());
    juce::SystemClipboard::copyTextToClipboard("before");
    e.onCopyRoomCodeClicked();
    EXPECT_EQ(juce::SystemClipboard::getTextFromClipboard(), "before");
    EXPECT_EQ(e.copyButton.getButtonText(), "Copy");
    EXPECT_EQ(processor->roomCode, "");
    EXPECT_EQ(e.roomCodeEditor.getText(), "");
    EXPECT_EQ(e.statusLabel.getText(), engine.getStatusText());
    EXPECT_FALSE(e.latencyBox.isEnabled());
    saveArtefact("connected-create-failed");

    e.onDisconnectClicked();
    EXPECT_TRUE(e.latencyBox.isEnabled());
    EXPECT_EQ(e.roomCodeEditor.getText(), "");
}

}  // namespace
