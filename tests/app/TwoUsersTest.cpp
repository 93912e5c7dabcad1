#include <gtest/gtest.h>

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_data_structures/juce_data_structures.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "app/AppHarness.h"
#include "app/EditorLayout.h"
#include "support/PeerServerProcess.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"
#include "ui/Palette.h"

// Two people, each with the standalone app under a HOME of their own, meet in a room through
// a local signalling server: one creates the room, reads its code from the window and passes
// it on, the other joins with it; they see each other, send a file and export a capture. Every
// step goes through the window with pointer and key events.

namespace {

using namespace lumbrane::test::app;
using lumbrane::test::PeerServerProcess;
using lumbrane::test::TempDir;
using lumbrane::test::waitUntil;
using lumbrane::ui::Palette;
namespace fs = std::filesystem;

// The editor's window in a screenshot, saved on its own for looking at.
void keep(const Screenshot& shot, App& app, const std::string& name)
{
    auto f = app.frame();
    shot.saveCrop(f, artefact(name));
}

// How long the steps take, for seeing where the time of this long test goes.
class Steps
{
public:
    void operator()(const std::string& name)
    {
        const auto now = std::chrono::steady_clock::now();
        std::cerr << "  [" << std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count() << " ms] "
                  << name << "\n";
    }

private:
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

std::string readFile(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class TwoUsers : public ::testing::Test
{
protected:
    void SetUp() override
    {
        desktop = std::make_unique<Desktop>(1400, 1200);
        ASSERT_EQ(desktop->failure(), "");
        server = std::make_unique<PeerServerProcess>();
        for (auto* home : {&hostHome, &memberHome})
            fs::create_directories(home->path() / "Downloads");
        // Side by side, with room for the dialogs that open over them.
        ASSERT_TRUE(WrapperSettings(hostHome.path()).write({}, juce::Point<int>{20, 20}));
        ASSERT_TRUE(WrapperSettings(memberHome.path()).write({}, juce::Point<int>{720, 20}));
    }

    void TearDown() override
    {
        // The apps first: they still talk to the server and draw on the display.
        for (auto* app : {host.get(), member.get()})
        {
            if (app == nullptr)
                continue;
            const auto status = app->quit();
            EXPECT_EQ(status, std::optional<int>(0)) << (app == host.get() ? "the host" : "the member")
                                                    << " did not quit cleanly";
            if (HasFailure())
                for (const auto& line : app->process().lines())
                    std::cerr << (app == host.get() ? "host| " : "member| ") << line.text << "\n";
        }
        host.reset();
        member.reset();
        server.reset();
        desktop.reset();
    }

    // Waits until app shows view (the editor has its height), true when it does.
    static bool shows(App& app, const EditorView& view, std::chrono::milliseconds timeout = 10s)
    {
        const auto height = EditorLayout(view).height();
        const auto seen = app.waitForEditorHeight(height, artefact("screen-latest.png"), timeout);
        if (seen && seen->h == height)
        {
            // The rest of the flow can go on, but the window showed a black strip.
            EXPECT_FALSE(app.bottomUnpainted())
                << "the window grew to fit the editor (" << height
                << " high) but its new bottom strip stayed unpainted; see app-unpainted-strip.png";
            if (app.bottomUnpainted())
                keep(Screenshot::take(artefact("screen-latest.png")), app, "app-unpainted-strip.png");
            return true;
        }
        // What the screen shows instead: the window's frame, and the editor seen in it.
        // (A window that grew but whose new bottom strip was never painted shows black there.)
        const auto f = app.frame();
        const auto shot = Screenshot::take(artefact("screen-latest.png"));
        std::cerr << "  wanted an editor " << height << " high; window " << f.w << "x" << f.h << " at " << f.x << ","
                  << f.y << ", editor " << (seen ? std::to_string(seen->h) + " high" : "not found")
                  << ", colour above the window's bottom edge "
                  << shot.at(f.x + 5, f.y + f.h - 5).toDisplayString(false).toStdString() << "\n";
        return false;
    }

    // Opens Advanced, types the signalling server into its field and closes Advanced again,
    // as a user pointing the app at their own server would.
    void enterServer(App& app, EditorView view)
    {
        const auto closed = EditorLayout(view);
        ASSERT_TRUE(app.click(closed["advancedHeader"]));
        view.advanced = true;
        const auto open = EditorLayout(view);
        ASSERT_TRUE(shows(app, view)) << "Advanced did not open";
        ASSERT_TRUE(app.click(open["serverEditor"]));
        ASSERT_TRUE(App::key("ctrl+a"));
        ASSERT_TRUE(App::type(server->url()));
        ASSERT_TRUE(app.click(open["advancedHeader"]));
        view.advanced = false;
        ASSERT_TRUE(shows(app, view)) << "Advanced did not close";
    }

    // Answers the display-name dialog with `name`, typed as it opens (its field has the focus,
    // with the starting name selected), confirming with Return.
    void answerNameDialog(App& app, const std::string& name)
    {
        std::string dialog;
        ASSERT_TRUE(app.waitForDialog("Display name", dialog)) << "no display-name dialog";
        std::this_thread::sleep_for(300ms);
        ASSERT_TRUE(App::type(name));
        ASSERT_TRUE(App::key("Return"));
        ASSERT_TRUE(waitUntil([&] { return app.dialogWindow("Display name").empty(); }, 5s))
            << "the display-name dialog stayed open";
    }

    std::unique_ptr<Desktop> desktop;
    std::unique_ptr<PeerServerProcess> server;
    TempDir hostHome;
    TempDir memberHome;
    std::unique_ptr<App> host;
    std::unique_ptr<App> member;
};

TEST_F(TwoUsers, MeetInARoomShareAFileAndExportACapture)
{
    Steps step;
    host = std::make_unique<App>(hostHome.path());
    member = std::make_unique<App>(memberHome.path());
    ASSERT_TRUE(host->waitForWindow()) << "the host's window did not appear";
    ASSERT_TRUE(member->waitForWindow()) << "the member's window did not appear";

    step("windows up");
    // Both start on the join form.
    EditorView hostView;
    EditorView memberView;
    {
        const EditorLayout join(hostView);
        ASSERT_TRUE(shows(*host, hostView, 30s)) << "the host's join form has another height";
        ASSERT_TRUE(shows(*member, memberView, 30s)) << "the member's join form has another height";
        const auto shot = Screenshot::take(artefact("screen-join.png"));
        keep(shot, *host, "app-join-form.png");
        // The join tab is on (filled with the accent), the create tab off; Connect is filled.
        EXPECT_GT(shot.share(host->onScreen(join["joinTab"]), Palette::accent), 0.6);
        EXPECT_LT(shot.share(host->onScreen(join["createTab"]), Palette::accent), 0.2);
        EXPECT_GT(shot.share(host->onScreen(join["connectButton"]), Palette::accent), 0.6);
        EXPECT_GT(shot.share(host->onScreen(join["roomCodeEditor"]), Palette::surface, 8), 0.6);
    }

    step("join forms checked");
    // The host: its own server, the Create Room tab, then the action button.
    ASSERT_NO_FATAL_FAILURE(enterServer(*host, hostView));
    ASSERT_TRUE(host->click(EditorLayout(hostView)["createTab"]));
    hostView.createMode = true;
    {
        const EditorLayout create(hostView);
        ASSERT_TRUE(shows(*host, hostView)) << "the create form has another height";
        const auto shot = Screenshot::take(artefact("screen-create.png"));
        keep(shot, *host, "app-create-form.png");
        EXPECT_GT(shot.share(host->onScreen(create["createTab"]), Palette::accent), 0.6);
        EXPECT_LT(shot.share(host->onScreen(create["joinTab"]), Palette::accent), 0.2);
        EXPECT_GT(shot.share(host->onScreen(create["createButton"]), Palette::accent), 0.6);
        ASSERT_TRUE(host->click(create["createButton"]));
    }
    step("create form checked");
    ASSERT_NO_FATAL_FAILURE(answerNameDialog(*host, "Hostess"));

    step("host named");
    // Hosting: the connected form with the host alone in the panel.
    hostView.connected = true;
    hostView.presenceEntries = 1;
    std::string code;
    {
        const EditorLayout hosting(hostView);
        ASSERT_TRUE(shows(*host, hostView)) << "the host did not show its room with itself in it";
        ASSERT_TRUE(server->waitForEvent(
            [](const nlohmann::json& e) {
                return e.value("event", "") == "connect" && e.value("id", "").rfind("lumbrane-", 0) == 0;
            },
            10s));
        const auto shot = Screenshot::take(artefact("screen-host.png"));
        keep(shot, *host, "app-connected-host.png");
        // The code in large accent letters; the host's own row in the panel, in the accent.
        EXPECT_GT(shot.share(host->onScreen(hosting["roomCodeDisplay"]), Palette::accent, 40), 0.015);
        EXPECT_LT(shot.share(host->onScreen(hosting["connectedCodeLabel"]), Palette::accent, 40), 0.005);
        EXPECT_GT(shot.share(host->onScreen(hosting["copyButton"]), Palette::surface, 8), 0.5);
        const auto panel = host->onScreen(hosting["presencePanel"]);
        EXPECT_GT(shot.share({panel.x + 12, panel.y + 33, panel.w - 24, 22}, Palette::accent, 40), 0.02);

        // Copy puts the shown code on the clipboard: three words with blanks.
        ASSERT_TRUE(host->click(hosting["copyButton"]));
        ASSERT_TRUE(waitUntil([&] { return !(code = clipboardText()).empty(); }, 5s)) << "nothing on the clipboard";
        while (!code.empty() && (code.back() == '\n' || code.back() == ' '))
            code.pop_back();
        EXPECT_TRUE(std::regex_match(code, std::regex("[a-z]+ [a-z]+ [a-z]+"))) << code;
        std::string registered = code;
        std::replace(registered.begin(), registered.end(), ' ', '-');
        EXPECT_TRUE(server->waitForEvent(PeerServerProcess::isEvent("connect", "lumbrane-" + registered), 1s))
            << "the host did not register under the copied code";
    }

    step("host checked, code copied");
    // The member: the same server, the three words, Connect, a name.
    ASSERT_NO_FATAL_FAILURE(enterServer(*member, memberView));
    {
        const EditorLayout join(memberView);
        ASSERT_TRUE(member->click(join["roomCodeEditor"]));
        ASSERT_TRUE(App::type(code));
        ASSERT_TRUE(member->click(join["connectButton"]));
    }
    ASSERT_NO_FATAL_FAILURE(answerNameDialog(*member, "Guest"));

    step("member joining");
    // Both see both.
    memberView.connected = true;
    memberView.presenceEntries = 2;
    hostView.presenceEntries = 2;
    {
        const EditorLayout together(memberView);
        ASSERT_TRUE(shows(*member, memberView, 30s)) << "the member did not show the room with two in it";
        ASSERT_TRUE(shows(*host, hostView)) << "the host did not list the member";
        std::this_thread::sleep_for(500ms);
        const auto shot = Screenshot::take(artefact("screen-member.png"));
        keep(shot, *member, "app-connected-member.png");
        keep(shot, *host, "app-connected-host-with-member.png");
        for (auto* app : {host.get(), member.get()})
        {
            const auto panel = app->onScreen(together["presencePanel"]);
            // Rows of 22 pixels below the header: a glyph, the name, and "you" at the right end
            // of the viewer's own row, which comes first.
            const auto row = [&](int i) { return panel.y + 33 + 22 * i; };
            const auto name = [&](int i) { return Rect{panel.x + 40, row(i), 120, 22}; };
            const auto you = [&](int i) { return Rect{panel.x + panel.w - 42, row(i), 30, 22}; };
            EXPECT_GT(shot.share(name(0), Palette::accent, 40), 0.03) << "own name";
            EXPECT_GT(shot.share(you(0), Palette::accent, 40), 0.02) << "\"you\"";
            EXPECT_GT(shot.share(name(1), Palette::text, 40), 0.03) << "the other's name";
            EXPECT_LT(shot.share(name(1), Palette::accent, 40), 0.005);
            EXPECT_LT(shot.share(you(1), Palette::accent, 40), 0.005);
        }
    }

    step("both listed");
    // The host starts a 15-second capture; the file goes across while it runs.
    {
        const EditorLayout before(hostView);
        ASSERT_TRUE(host->click(before["diagnosticsHeader"]));
        hostView.diagnostics = true;
        const EditorLayout open(hostView);
        ASSERT_TRUE(shows(*host, hostView)) << "Diagnostics did not open";
        ASSERT_TRUE(host->click(open["captureButton"]));
    }
    const auto captureStarted = std::chrono::steady_clock::now();

    TempDir outbox;
    const auto sent = outbox.path() / "take-one.txt";
    {
        std::ofstream out(sent, std::ios::binary);
        for (int i = 0; i < 5000; ++i)
            out << "line " << i << " of the file that goes across\n";
    }
    ASSERT_TRUE(member->click(EditorLayout(memberView)["sendFileButton"]));
    ASSERT_TRUE(member->choose("Select a file to send", sent)) << "the file chooser was not answered";

    step("file chosen");
    std::string question;
    ASSERT_TRUE(host->waitForDialog("Incoming file", question, 15s)) << "the host was not asked about the file";
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(App::focus(question));
    ASSERT_TRUE(App::key("Return"));
    const auto received = hostHome.path() / "Downloads" / "take-one.txt";
    ASSERT_TRUE(waitUntil([&] { return fs::exists(received) && fs::file_size(received) == fs::file_size(sent); }, 20s))
        << "the file did not arrive";
    EXPECT_EQ(readFile(received), readFile(sent));
    {
        std::this_thread::sleep_for(500ms);
        const auto shot = Screenshot::take(artefact("screen-transfer.png"));
        keep(shot, *host, "app-transfer-host.png");
        keep(shot, *member, "app-transfer.png");
        // A finished row in each list: incoming in the secondary accent, outgoing in the accent.
        const auto row = [](const Rect& list) { return Rect{list.x + 10, list.y + 27, list.w - 20, 30}; };
        EXPECT_GT(shot.share(row(host->onScreen(EditorLayout(hostView)["transferList"])), Palette::secondaryAccent, 40),
                  0.03);
        EXPECT_GT(shot.share(row(member->onScreen(EditorLayout(memberView)["transferList"])), Palette::accent, 40),
                  0.03);
    }

    // The host's download folder goes away (a drive removed): the next file fails, and the
    // host's row says why.
    fs::remove_all(hostHome.path() / "Downloads");
    const auto second = outbox.path() / "take-two.txt";
    {
        std::ofstream out(second, std::ios::binary);
        out << "a second take\n";
    }
    ASSERT_TRUE(member->click(EditorLayout(memberView)["sendFileButton"]));
    ASSERT_TRUE(member->choose("Select a file to send", second)) << "the file chooser was not answered";
    {
        // The file fails as it is announced (its ".part" cannot be made), before any question;
        // newest first, row 0 of the host's list has its reason in the error colour.
        const auto list = host->onScreen(EditorLayout(hostView)["transferList"]);
        const Rect reason{list.x + 36, list.y + 27 + 15, 230, 15};
        Screenshot shot;
        EXPECT_TRUE(waitUntil(
            [&] {
                shot = Screenshot::take(artefact("screen-transfer-failed.png"));
                return shot.share(reason, Palette::error, 40) > 0.03;
            },
            15s))
            << "the failed transfer shows no reason";
        EXPECT_TRUE(host->dialogWindow("Incoming file").empty());
        keep(shot, *host, "app-transfer-failed-host.png");
    }

    step("file arrived");
    // The capture: once it is done, Save WAV opens the folder chooser and the files land there.
    TempDir exportRoot;
    const EditorLayout diagnostics(hostView);
    std::this_thread::sleep_until(captureStarted + 16s);
    bool asked = false;
    for (int attempt = 0; attempt < 10 && !asked; ++attempt)
    {
        ASSERT_TRUE(host->click(diagnostics["saveWavButton"]));
        std::string chooser;
        asked = host->waitForDialog("Choose a folder for the diagnostic WAVs", chooser, 1s);
    }
    ASSERT_TRUE(asked) << "Save WAV did not offer a folder";
    ASSERT_TRUE(host->choose("Choose a folder for the diagnostic WAVs", exportRoot.path()));
    fs::path exported;
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const auto& entry : fs::directory_iterator(exportRoot.path()))
                if (entry.path().filename().string().rfind("lumbrane-capture-", 0) == 0 &&
                    fs::exists(entry.path() / "diagnostics.txt"))
                    exported = entry.path();
            return !exported.empty();
        },
        10s))
        << "no capture folder";
    EXPECT_TRUE(std::regex_match(exported.filename().string(), std::regex("lumbrane-capture-[0-9]{8}-[0-9]{6}")));
    step("capture exported");
    juce::WavAudioFormat wav;
    for (const auto* name : {"input-daw.wav", "sent-48k.wav", "codec-out-48k.wav"})
    {
        SCOPED_TRACE(name);
        auto stream = std::make_unique<juce::FileInputStream>(juce::File((exported / name).string()));
        ASSERT_TRUE(stream->openedOk());
        std::unique_ptr<juce::AudioFormatReader> reader(wav.createReaderFor(stream.release(), true));
        ASSERT_NE(reader, nullptr);
        EXPECT_EQ(reader->numChannels, 2u);
        EXPECT_EQ(reader->bitsPerSample, 32u);
        EXPECT_TRUE(reader->usesFloatingPointData);
        EXPECT_EQ(reader->sampleRate, 48000.0);
        const double seconds = static_cast<double>(reader->lengthInSamples) / reader->sampleRate;
        // The sent audio is paced by the sender's clock; the device's input arrives with the
        // dummy driver's callbacks, which fall behind on a busy machine.
        if (std::string(name) == "input-daw.wav")
        {
            EXPECT_GT(seconds, 10.0);
            EXPECT_LT(seconds, 15.5);
        }
        else
            EXPECT_NEAR(seconds, 15.0, 0.5);
    }
    const auto report = readFile(exported / "diagnostics.txt");
    EXPECT_EQ(report.rfind("=== Lumbrane Veltor log ===\r\n", 0), 0u) << report.substr(0, 200);
    EXPECT_NE(report.find("server: " + server->url() + "\r\n"), std::string::npos);

    std::this_thread::sleep_for(300ms);
    const auto shot = Screenshot::take(artefact("screen-diagnostics.png"));
    keep(shot, *host, "app-diagnostics.png");
    // The buttons drawn on their surface; a message in the capture status line.
    EXPECT_GT(shot.share(host->onScreen(diagnostics["captureButton"]), Palette::surface, 8), 0.4);
    EXPECT_GT(shot.share(host->onScreen(diagnostics["saveWavButton"]), Palette::surface, 8), 0.4);
    EXPECT_GT(shot.shareNot(host->onScreen(diagnostics["captureStatusLabel"]), Palette::background, 16), 0.03);

    // Quitting saves what each typed: the server, the room and the name, and the name as the
    // one to offer next time.
    std::string dashed = code;
    std::replace(dashed.begin(), dashed.end(), ' ', '-');
    for (auto* app : {host.get(), member.get()})
    {
        SCOPED_TRACE(app == host.get() ? "host" : "member");
        ASSERT_EQ(app->quit(), std::optional<int>(0));
        const auto saved = WrapperSettings(app->home()).state();
        EXPECT_EQ(saved["serverUrl"].toString().toStdString(), server->url());
        EXPECT_EQ(saved["roomCode"].toString().toStdString(), dashed);
        const std::string name = app == host.get() ? "Hostess" : "Guest";
        EXPECT_EQ(saved["streamName"].toString().toStdString(), name);
        bool remembered = false;
        for (const auto& entry : fs::recursive_directory_iterator(app->home()))
            if (entry.path().filename() == "LumbraneVeltor.settings")
                remembered = readFile(entry.path()).find("\"" + name + "\"") != std::string::npos;
        EXPECT_TRUE(remembered) << "the display name was not remembered";
    }
    host.reset();
    member.reset();
}

}  // namespace
