#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "LumbraneVeltorEditor.h"
#include "LumbraneVeltorProcessor.h"
#include "support/TempDir.h"
#include "plugin/editor/MessageLoop.h"
#include "ui/UiRender.h"

namespace editortest {

// HOME (and the config folder below it) pointed at a temporary folder, so the settings file is
// the test's own.
class TempHome
{
public:
    TempHome()
    {
        for (const char* name : {"HOME", "XDG_CONFIG_HOME"})
            if (const char* value = std::getenv(name))
                saved[name] = value;
        ::setenv("HOME", dir.path().c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir.path() / ".config").c_str(), 1);
    }
    ~TempHome()
    {
        for (const char* name : {"HOME", "XDG_CONFIG_HOME"})
            if (saved.count(name) != 0)
                ::setenv(name, saved[name].c_str(), 1);
            else
                ::unsetenv(name);
    }
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& path() const { return dir.path(); }
    juce::File settingsFile() const { return LumbraneVeltorProcessor::settingsFileOptions().getDefaultFile(); }

private:
    lumbrane::test::TempDir dir;
    std::map<std::string, std::string> saved;
};

// A processor under a temporary HOME and its editor in a window on the test's display.
class EditorFixture : public ::testing::Test
{
protected:
    void SetUp() override { processor = std::make_unique<LumbraneVeltorProcessor>(); }

    void TearDown() override
    {
        closeEditor();
        processor.reset();
    }

    // Creates the editor as the host does and puts it on the desktop; the processor's fields
    // set before this call are what the editor shows.
    LumbraneVeltorEditor& openEditor()
    {
        closeEditor();
        editor.reset(dynamic_cast<LumbraneVeltorEditor*>(processor->createEditor()));
        editor->setTopLeftPosition(40, 40);
        editor->addToDesktop(0);
        editor->setVisible(true);
        pump(20ms);
        return *editor;
    }

    // Deletes the editor; any dialog it left open is dismissed first.
    void closeEditor()
    {
        while (auto* modal = juce::Component::getCurrentlyModalComponent())
            modal->exitModalState(0);
        pump(10ms);
        editor.reset();
        pump(10ms);
    }

    // The editor as it paints itself, children included.
    juce::Image snapshot() { return uitest::snapshot(*editor); }
    // A PNG of the editor at twice its size in build/artefacts/editor/<name>.png.
    juce::File saveArtefact(const juce::String& name) { return uitest::saveArtefact(*editor, name); }

    // The dialog the editor left open, if any.
    static juce::AlertWindow* currentAlert()
    {
        return dynamic_cast<juce::AlertWindow*>(juce::Component::getCurrentlyModalComponent());
    }

    // The button of `alert` that shows `text`, or null.
    static juce::Button* alertButton(juce::AlertWindow& alert, const juce::String& text)
    {
        for (auto* child : alert.getChildren())
            if (auto* button = dynamic_cast<juce::Button*>(child); button != nullptr && button->getButtonText() == text)
                return button;
        return nullptr;
    }

    // Presses the button as a click would and lets the dialog's callback run.
    static bool pressAlertButton(const juce::String& text)
    {
        auto* alert = currentAlert();
        if (alert == nullptr)
            return false;
        auto* button = alertButton(*alert, text);
        if (button == nullptr)
            return false;
        button->triggerClick();
        return pumpUntil([alert] { return currentAlert() != alert; }, 5s);
    }

    // Starts a Create Room connection from the engine directly, to a server that is not there:
    // the host side is in use (and fails to register) without any room being made.
    void hostWithoutServer() { hostThrough("ws://127.0.0.1:1/peerjs"); }

    // As hostWithoutServer, to a server that takes the connection and never answers: the room
    // stays in the making for as long as the test looks at it.
    void hostStillRegistering()
    {
        silentServer = std::make_unique<SilentListener>();
        hostThrough("ws://127.0.0.1:" + juce::String(silentServer->port) + "/peerjs");
    }

    void hostThrough(const juce::String& url)
    {
        lumbrane::ConnectSettings settings;
        settings.createRoom = true;
        settings.serverUrl = url;
        processor->engine.connect(settings);
    }

    // A TCP socket on loopback that listens and never accepts: connections to it are made by
    // the kernel and then hear nothing.
    struct SilentListener
    {
        SilentListener()
        {
            fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t size = sizeof address;
            if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd, 8) != 0 ||
                ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
                ADD_FAILURE() << "no listening socket on loopback";
            port = ntohs(address.sin_port);
        }
        ~SilentListener()
        {
            if (fd >= 0)
                ::close(fd);
        }
        SilentListener(const SilentListener&) = delete;
        SilentListener& operator=(const SilentListener&) = delete;
        int fd = -1;
        int port = 0;
    };

    // Ticks of the editor's timer, called as the framework would, without waiting for them.
    void tick(int count = 1)
    {
        for (int i = 0; i < count; ++i)
            editor->timerCallback();
    }

    // The editor's presence update reads `reading` from now on.
    void feedPresence(LumbraneVeltorEditor::PresenceReading reading)
    {
        editor->presenceSource = [reading] { return reading; };
    }

    TempHome home;
    std::unique_ptr<SilentListener> silentServer;
    std::unique_ptr<LumbraneVeltorProcessor> processor;
    std::unique_ptr<LumbraneVeltorEditor> editor;
};

// A member of a room as the presence panel lists it.
inline lumbrane::PresenceEntry member(std::string name, lumbrane::PresenceRole role = lumbrane::PresenceRole::plugin,
                                      bool isSelf = false, bool listen = false)
{
    return {std::move(name), role, listen, isSelf};
}

}  // namespace editortest
