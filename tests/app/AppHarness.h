#pragma once

#include <juce_data_structures/juce_data_structures.h>
#include <juce_graphics/juce_graphics.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/TempDir.h"

// Driving the standalone app from outside, as a user would: its window on a private X server,
// its audio on a private JACK dummy server, real pointer and key events through xdotool, the
// X clipboard through xclip and screenshots through ImageMagick's import.
namespace lumbrane::test::app {

using namespace std::chrono_literals;

// Where a test keeps a screenshot or other file for looking at: the build's artefacts.
std::filesystem::path artefact(const std::string& name);

// Runs a command to its end and returns what it printed on stdout.
std::string output(std::vector<std::string> argv, std::chrono::milliseconds timeout = 10s);

struct Rect
{
    int x = 0, y = 0, w = 0, h = 0;
    Rect translated(int dx, int dy) const { return {x + dx, y + dy, w, h}; }
    int centreX() const { return x + w / 2; }
    int centreY() const { return y + h / 2; }
};

// One Xvfb and one JACK server with the dummy driver, both ended by the destructor. The
// constructor exports DISPLAY and JACK_DEFAULT_SERVER, so every app started later uses them.
class Desktop
{
public:
    Desktop(int width, int height);
    ~Desktop();
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    // Empty when both servers came up; otherwise what failed.
    const std::string& failure() const { return failure_; }

private:
    std::string failure_;
    std::unique_ptr<ChildProcess> xvfb_;
    std::unique_ptr<ChildProcess> jack_;
};

// The standalone wrapper's own settings file ("Lumbrane Veltor.settings") below a HOME.
class WrapperSettings
{
public:
    explicit WrapperSettings(std::filesystem::path home);
    std::filesystem::path file() const;

    // The plug-in state the wrapper saved; invalid when there is none.
    juce::ValueTree state() const;
    // Writes the file from scratch: the plug-in state when valid, and the window position.
    bool write(const juce::ValueTree& state, std::optional<juce::Point<int>> windowAt = {}) const;

private:
    std::filesystem::path home_;
};

// A screenshot of the whole screen, with the questions the tests ask of its pixels.
class Screenshot
{
public:
    // Saves the screen to png and loads it; an invalid image when that failed.
    static Screenshot take(const std::filesystem::path& png);

    bool valid() const { return image_.isValid(); }
    juce::Colour at(int x, int y) const;
    // Share (0..1) of the pixels in r within `tolerance` per channel of colour.
    double share(const Rect& r, juce::Colour colour, int tolerance = 24) const;
    // Share of the pixels in r that are not within `tolerance` of colour.
    double shareNot(const Rect& r, juce::Colour colour, int tolerance = 24) const;
    // How many distinct colours r holds.
    int colours(const Rect& r) const;
    // Saves the part r of the screen as its own PNG, for looking at one window.
    bool saveCrop(const Rect& r, const std::filesystem::path& png) const;

private:
    juce::Image image_;
};

// One running standalone app under a HOME of its own (so its own settings and downloads); the
// wrapper settings in that HOME (WrapperSettings) say where its window opens.
class App
{
public:
    explicit App(std::filesystem::path home);
    // Asks the app to quit, and kills it when it does not.
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    const std::filesystem::path& home() const { return home_; }
    ChildProcess& process() { return *process_; }

    // Waits for the app's main window (found by the app's PID); false when none appeared.
    bool waitForWindow(std::chrono::milliseconds timeout = 30s);
    // The main window's frame on the screen.
    Rect frame() const;
    // The editor's area on the screen, found in shot: the 380-pixel column at the bottom of
    // the window, from its bottom margin up to the first pixel that is not background.
    std::optional<Rect> editorOn(const Screenshot& shot) const;
    // Waits until the editor in fresh screenshots is `height` pixels tall; the last editor
    // area seen (or nothing) is returned and kept for clicks.
    std::optional<Rect> waitForEditorHeight(int height, const std::filesystem::path& png,
                                            std::chrono::milliseconds timeout = 10s);
    const std::optional<Rect>& editor() const { return editor_; }
    // The last wait found an editor of the wanted height whose lower part was never painted
    // (black where its background belongs): the window grew, the new strip stayed empty.
    bool bottomUnpainted() const { return bottomUnpainted_; }
    // A rectangle in editor coordinates on the screen (the editor area last seen).
    Rect onScreen(const Rect& r) const { return editor_ ? r.translated(editor_->x, editor_->y) : r; }

    // Pointer and keys, in editor coordinates.
    bool click(int x, int y);
    bool click(const Rect& editorRect) { return click(editorRect.centreX(), editorRect.centreY()); }
    // Types text into whatever holds the keyboard focus; keys are xdotool key names.
    static bool type(const std::string& text);
    static bool key(const std::string& keys);
    // Moves the pointer to the screen's far corner, so that no control is drawn hovered.
    static bool parkPointer();

    // A top-level window of this app other than its main one whose title is `title`
    // (a dialog); empty when there is none.
    std::string dialogWindow(const std::string& title) const;
    bool waitForDialog(const std::string& title, std::string& id, std::chrono::milliseconds timeout = 10s) const;
    static Rect geometry(const std::string& windowId);
    static bool focus(const std::string& windowId);
    // Answers the framework's own file chooser titled `title` (no native chooser is installed)
    // with path, typed into its file name box.
    bool choose(const std::string& title, const std::filesystem::path& path,
                std::chrono::milliseconds timeout = 10s);
    // A click at (x, y) inside the window whose frame is `window`.
    static bool clickAt(const Rect& window, int x, int y);

    // Asks the app to quit (SIGTERM) and waits; its exit status, or nothing when it did not end.
    std::optional<int> quit(std::chrono::milliseconds timeout = 20s);

private:
    std::vector<std::string> windows(const std::string& title) const;

    std::filesystem::path home_;
    std::unique_ptr<ChildProcess> process_;
    std::string window_;
    std::optional<Rect> editor_;
    bool bottomUnpainted_ = false;
};

// What the X clipboard (CLIPBOARD selection) holds now; empty when nobody owns it.
std::string clipboardText();

}  // namespace lumbrane::test::app
