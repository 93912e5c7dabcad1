#include <gtest/gtest.h>

#include <juce_data_structures/juce_data_structures.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include <unistd.h>

#include "app/AppHarness.h"
#include "app/EditorLayout.h"
#include "support/PeerServerProcess.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"
#include "ui/Palette.h"

// A new user's first minutes with the standalone app, through its window with pointer and
// key events: a local signalling server from the project's script, a server URL typed without
// its path, a join that fails, one that is still trying and is given up, the display name typed
// straight into the dialog, an unwritable download folder, and every section open at once.

namespace {

using namespace lumbrane::test::app;
using lumbrane::test::ChildProcess;
using lumbrane::test::PeerServerOptions;
using lumbrane::test::PeerServerProcess;
using lumbrane::test::TempDir;
using lumbrane::test::waitUntil;
using lumbrane::ui::Palette;
namespace fs = std::filesystem;

fs::path scriptsDir()
{
    return fs::path(LUMBRANE_TOOLS_DIR).parent_path() / "scripts";
}

// The height of the virtual screen that scripts/run.sh --xvfb starts, from its Xvfb options.
int runScriptScreenHeight()
{
    std::ifstream in(scriptsDir() / "run.sh");
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::smatch m;
    if (!std::regex_search(text, m, std::regex("-screen 0 ([0-9]+)x([0-9]+)x[0-9]+")))
        return 0;
    return std::stoi(m[2].str());
}

// A folder nobody here can make a file in: for root (who may write anywhere else) /proc.
fs::path unwritableFolder(const fs::path& home)
{
    if (::getuid() == 0)
        return "/proc";
    const auto dir = home / "read-only";
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
    return dir;
}

class FirstMinutes : public ::testing::Test
{
protected:
    void SetUp() override
    {
        desktop = std::make_unique<Desktop>(1400, 1400);
        ASSERT_EQ(desktop->failure(), "");
        fs::create_directories(home.path() / "Downloads");
        ASSERT_TRUE(WrapperSettings(home.path()).write({}, juce::Point<int>{20, 20}));
    }

    void TearDown() override
    {
        if (app != nullptr)
        {
            EXPECT_EQ(app->quit(), std::optional<int>(0));
            if (HasFailure())
                for (const auto& line : app->process().lines())
                    std::cerr << "app| " << line.text << "\n";
        }
        app.reset();
        desktop.reset();
    }

    // Waits until the app's editor has the view's height.
    bool shows(const EditorView& view, std::chrono::milliseconds timeout = 10s)
    {
        const auto height = EditorLayout(view).height();
        const auto seen = app->waitForEditorHeight(height, artefact("screen-latest.png"), timeout);
        if (seen && seen->h == height)
            return true;
        std::cerr << "  wanted an editor " << height << " high, saw " << (seen ? std::to_string(seen->h) : "none")
                  << "\n";
        return false;
    }

    // Replaces the text of a field with `text`, as a user would: click, select all, type.
    void retype(const Rect& field, const std::string& text)
    {
        ASSERT_TRUE(app->click(field));
        ASSERT_TRUE(App::key("ctrl+a"));
        ASSERT_TRUE(App::type(text));
    }

    // Screenshots until one satisfies `seen` (or the time is up); the last one taken.
    static Screenshot until(const std::function<bool(const Screenshot&)>& seen, const std::string& png,
                            std::chrono::milliseconds timeout = 10s)
    {
        Screenshot shot;
        waitUntil(
            [&] {
                shot = Screenshot::take(artefact(png));
                return shot.valid() && seen(shot);
            },
            timeout);
        return shot;
    }

    // Pixels of r that differ between two screenshots.
    static int changedPixels(const Screenshot& a, const Screenshot& b, const Rect& r)
    {
        int changed = 0;
        for (int y = r.y; y < r.y + r.h; ++y)
            for (int x = r.x; x < r.x + r.w; ++x)
                changed += a.at(x, y) != b.at(x, y) ? 1 : 0;
        return changed;
    }

    // The window's own part of a screenshot, saved for looking at.
    void keep(const Screenshot& shot, const std::string& name) { shot.saveCrop(app->frame(), artefact(name)); }

    // After a failed connection: the form's filled action button is back and the status line
    // carries a long hint (its right part has ink, which "Not connected" never reaches). Kept
    // as app-<name>.png.
    void expectActionBackWithHint(const EditorLayout& form, const std::string& action, const std::string& name)
    {
        const auto button = app->onScreen(form[action]);
        const auto status = app->onScreen(form["statusLabel"]);
        const Rect statusEnd{status.x + 240, status.y, 100, status.h};
        const auto shot = until(
            [&](const Screenshot& s) {
                return s.share(button, Palette::accent) > 0.6 && s.shareNot(statusEnd, Palette::background, 16) > 0.03;
            },
            "screen-" + name + ".png");
        keep(shot, "app-" + name + ".png");
        EXPECT_GT(shot.share(button, Palette::accent), 0.6) << action << " is not back";
        EXPECT_GT(shot.shareNot(statusEnd, Palette::background, 16), 0.03) << "no hint in the status line";
    }

    std::unique_ptr<Desktop> desktop;
    TempDir home;
    std::unique_ptr<App> app;
};

TEST_F(FirstMinutes, FailedAndGivenUpJoinsTypedNameAndAnUnwritableFolder)
{
    // The README's way to a room without the internet: the project's own server script.
    ChildProcess script({"bash", (scriptsDir() / "signaling-server.sh").string(), "--port", "0"});
    const auto urlLine = script.waitForLine(
        [](const ChildProcess::Line& l) { return l.text.find("    ws://127.0.0.1:") == 0; }, 60s);
    ASSERT_TRUE(urlLine.has_value()) << "the script printed no URL";
    const auto localUrl = urlLine->text.substr(4);
    ASSERT_TRUE(std::regex_match(localUrl, std::regex("ws://127\\.0\\.0\\.1:[0-9]+/peerjs"))) << localUrl;
    const auto withoutPath = localUrl.substr(0, localUrl.size() - std::string("/peerjs").size());

    PeerServerOptions slowOptions;
    slowOptions.openDelay = 60s;  // never answers within the test: a join that keeps trying
    PeerServerProcess slow(slowOptions);

    app = std::make_unique<App>(home.path());
    ASSERT_TRUE(app->waitForWindow());
    EditorView view;
    ASSERT_TRUE(shows(view, 30s)) << "no join form";
    const auto initialFrame = app->frame();

    ASSERT_TRUE(app->click(EditorLayout(view)["advancedHeader"]));
    view.advanced = true;
    ASSERT_TRUE(shows(view)) << "Advanced did not open";
    const EditorLayout form(view);

    // A server URL without its path, a code, Connect.
    ASSERT_NO_FATAL_FAILURE(retype(form["serverEditor"], withoutPath));
    ASSERT_NO_FATAL_FAILURE(retype(form["roomCodeEditor"], "apple oak wave"));
    ASSERT_TRUE(app->click(form["connectButton"]));

    // The name goes straight into the dialog's field: no click into it first.
    std::string dialog;
    ASSERT_TRUE(app->waitForDialog("Display name", dialog)) << "no display-name dialog";
    std::this_thread::sleep_for(400ms);
    const auto box = App::geometry(dialog);
    const auto opened = Screenshot::take(artefact("screen-name-dialog.png"));
    opened.saveCrop(box, artefact("app-name-dialog-opened.png"));
    ASSERT_TRUE(App::type("Mira"));
    // The starting name was selected (drawn highlighted) and typing replaced it: the field's
    // band in the middle of the box changed, the rest of the box did not.
    const Rect band{box.x + box.w / 10, box.y + box.h / 2 - 22, box.w * 8 / 10, 30};
    const Rect buttons{box.x + 10, box.y + box.h - 40, box.w - 20, 30};
    const auto typed = until([&](const Screenshot& shot) { return changedPixels(opened, shot, band) > 60; },
                             "screen-name-dialog.png", 5s);
    typed.saveCrop(box, artefact("app-name-dialog-typed.png"));
    EXPECT_GT(changedPixels(opened, typed, band), 60) << "typing changed nothing in the field";
    EXPECT_EQ(changedPixels(opened, typed, buttons), 0);
    ASSERT_TRUE(App::key("Return"));
    ASSERT_TRUE(waitUntil([&] { return app->dialogWindow("Display name").empty(); }, 5s));

    // The join fails at once (the server answers HTTP 400 outside its path): the join form with
    // Connect is back, the status line carries the URL to try, and the latency mode is free.
    {
        ASSERT_TRUE(shows(view));
        expectActionBackWithHint(form, "connectButton", "join-failed");
    }
    // A Create on the same URL fails too: the create form comes back with the hint in the
    // status line, and the code typed on the join form is still there.
    {
        EditorView creating = view;
        creating.createMode = true;
        ASSERT_TRUE(app->click(form["createTab"]));
        ASSERT_TRUE(shows(creating)) << "no create form";
        const EditorLayout createForm(creating);
        ASSERT_TRUE(app->click(createForm["createButton"]));
        ASSERT_TRUE(app->waitForDialog("Display name", dialog)) << "no display-name dialog";
        std::this_thread::sleep_for(300ms);
        ASSERT_TRUE(App::key("Return"));
        ASSERT_TRUE(waitUntil([&] { return app->dialogWindow("Display name").empty(); }, 5s));
        expectActionBackWithHint(createForm, "createButton", "create-failed");
        EXPECT_TRUE(shows(creating)) << "not the create form";

        ASSERT_TRUE(app->click(createForm["joinTab"]));
        ASSERT_TRUE(shows(view)) << "no join form";
        const auto code = app->onScreen(form["roomCodeEditor"]);
        const Rect text{code.x + 4, code.y + 4, 120, code.h - 8};
        const auto joinShot =
            until([&](const Screenshot& s) { return s.shareNot(text, Palette::surface, 40) > 0.05; },
                  "screen-create-failed-join-form.png");
        keep(joinShot, "app-create-failed-join-form.png");
        EXPECT_GT(joinShot.shareNot(text, Palette::surface, 40), 0.05) << "the typed code is gone";
    }

    // Latency mode: open the box and take the next item with the keys.
    const auto latency = app->onScreen(form["latencyBox"]);
    const auto before = Screenshot::take(artefact("screen-latency.png"));
    ASSERT_TRUE(app->click(form["latencyBox"]));
    std::this_thread::sleep_for(400ms);
    ASSERT_TRUE(App::key("Down"));
    ASSERT_TRUE(App::key("Return"));
    {
        const auto after = until([&](const Screenshot& s) { return changedPixels(before, s, latency) > 30; },
                                 "screen-latency.png", 5s);
        EXPECT_GT(changedPixels(before, after, latency), 30) << "the latency box did not take another mode";
        keep(after, "app-latency-changed.png");
    }

    // A join that keeps trying: Cancel in place of Connect, and it gives the join up.
    ASSERT_NO_FATAL_FAILURE(retype(form["serverEditor"], slow.url()));
    ASSERT_TRUE(app->click(form["connectButton"]));
    ASSERT_TRUE(app->waitForDialog("Display name", dialog));
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(App::key("Return"));
    ASSERT_TRUE(waitUntil([&] { return app->dialogWindow("Display name").empty(); }, 5s));
    ASSERT_TRUE(slow.waitForEvent([](const nlohmann::json& e) { return e.value("event", "") == "connect"; }, 10s));
    {
        const auto action = app->onScreen(form["connectButton"]);
        const auto shot =
            until([&](const Screenshot& s) { return s.share(action, Palette::surface, 8) > 0.6; }, "screen-join-trying.png");
        keep(shot, "app-join-trying.png");
        EXPECT_GT(shot.share(action, Palette::surface, 8), 0.6) << "no plain Cancel button";
        EXPECT_LT(shot.share(action, Palette::accent), 0.2);
        EXPECT_GT(shot.share(action, Palette::accent, 40), 0.004) << "no text on it";
    }
    ASSERT_TRUE(app->click(form["connectButton"]));
    EXPECT_TRUE(slow.waitForEvent([](const nlohmann::json& e) { return e.value("event", "") == "close"; }, 5s))
        << "the join was not given up";
    {
        const auto connect = app->onScreen(form["connectButton"]);
        const auto shot =
            until([&](const Screenshot& s) { return s.share(connect, Palette::accent) > 0.6; }, "screen-join-cancelled.png");
        keep(shot, "app-join-cancelled.png");
        EXPECT_GT(shot.share(connect, Palette::accent), 0.6) << "Connect is not back";
    }

    // A download folder the app cannot write to: refused, with a message.
    const auto bad = unwritableFolder(home.path());
    ASSERT_TRUE(app->click(form["folderButton"]));
    ASSERT_TRUE(app->choose("Choose download folder", bad)) << "the folder chooser was not answered";
    std::string refused;
    ASSERT_TRUE(app->waitForDialog("Download folder", refused)) << "no word about the folder";
    std::this_thread::sleep_for(300ms);
    {
        const auto shot = Screenshot::take(artefact("screen-folder-refused.png"));
        const auto g = App::geometry(refused);
        shot.saveCrop(g, artefact("app-folder-refused.png"));
        EXPECT_GT(shot.colours(g), 8) << "the message box looks blank";
    }
    ASSERT_TRUE(App::focus(refused));
    ASSERT_TRUE(App::key("Return"));
    ASSERT_TRUE(waitUntil([&] { return app->dialogWindow("Download folder").empty(); }, 5s));

    // Every section open, the log shown: the tallest join form fits the screen of run.sh.
    ASSERT_TRUE(app->click(form["diagnosticsHeader"]));
    view.diagnostics = true;
    ASSERT_TRUE(shows(view));
    ASSERT_TRUE(app->click(EditorLayout(view)["showLogButton"]));
    view.logShown = true;
    ASSERT_TRUE(shows(view));
    ASSERT_TRUE(app->click(EditorLayout(view)["aboutHeader"]));
    view.about = true;
    ASSERT_TRUE(shows(view)) << "the form with everything open";
    {
        const auto shot = Screenshot::take(artefact("screen-everything-open.png"));
        keep(shot, "app-everything-open.png");
        EXPECT_EQ(app->editor()->h, 1276);
        const auto server = app->onScreen(EditorLayout(view)["serverEditor"]);
        EXPECT_GT(shot.share(server, Palette::surface, 8), 0.4);
    }
    // From the join form centred on run.sh's screen (no window manager there to move it), the
    // window grows down to the tallest form: the connected one with six or more members, 20
    // pixels taller than this.
    const int chrome = app->frame().h - app->editor()->h;
    const int screen = runScriptScreenHeight();
    const int top = screen / 2 - initialFrame.h / 2;
    EXPECT_LE(top + 1296 + chrome, screen) << "run.sh's screen is " << screen << " high; the window frame adds "
                                           << chrome;

    // What stayed: the typed name, the latency mode chosen after the failure, the server of the
    // last join and the default download folder.
    ASSERT_EQ(app->quit(), std::optional<int>(0));
    const auto saved = WrapperSettings(home.path()).state();
    EXPECT_EQ(saved["streamName"].toString(), "Mira");
    EXPECT_EQ(static_cast<int>(saved["streamMode"]), 1);
    EXPECT_EQ(saved["serverUrl"].toString().toStdString(), slow.url());
    EXPECT_EQ(saved["downloadDir"].toString(), "");
    app.reset();

    // Ctrl-C ends the server script cleanly.
    ASSERT_EQ(::kill(script.pid(), SIGINT), 0);
    EXPECT_EQ(script.waitForExit(10s), std::optional<int>(0));
    EXPECT_TRUE(script.waitForLine([](const ChildProcess::Line& l) { return l.text == "signaling-server: stopped"; }, 1s));
    if (::getuid() != 0)
        fs::permissions(bad, fs::perms::owner_all);
}

}  // namespace
