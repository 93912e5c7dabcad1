#include "app/AppHarness.h"

#include <juce_data_structures/juce_data_structures.h>

#include <csignal>
#include <cstdlib>
#include <set>
#include <sstream>
#include <thread>

#include <unistd.h>

#include "support/WaitUntil.h"
#include "ui/Palette.h"

namespace lumbrane::test::app {

namespace fs = std::filesystem;

fs::path artefact(const std::string& name)
{
    return fs::path(LUMBRANE_ARTEFACT_DIR) / name;
}

std::string output(std::vector<std::string> argv, std::chrono::milliseconds timeout)
{
    ChildProcess child(std::move(argv));
    child.closeInput();
    if (!child.waitForExit(timeout))
        child.kill();
    std::string text;
    for (const auto& line : child.lines())
        if (line.stream == ChildProcess::Stream::out)
            text += line.text + "\n";
    return text;
}

namespace {

std::vector<std::string> words(const std::string& text)
{
    std::istringstream in(text);
    std::vector<std::string> all;
    for (std::string w; in >> w;)
        all.push_back(w);
    return all;
}

// The framework's file chooser window, measured from its bottom right corner.
constexpr int fileNameBoxFromBottom = 62;
constexpr int openButtonFromRight = 56;
constexpr int openButtonFromBottom = 24;

bool xdotool(std::vector<std::string> args)
{
    args.insert(args.begin(), "xdotool");
    return runCommand(std::move(args), 10s) == 0;
}

}  // namespace

Desktop::Desktop(int width, int height)
{
    // A display number no other X server holds (a killed one leaves its lock behind).
    int number = 90 + (::getpid() % 500);
    while (fs::exists("/tmp/.X" + std::to_string(number) + "-lock") && number < 2000)
        ++number;
    const auto display = ":" + std::to_string(number);
    xvfb_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        "Xvfb", display, "-screen", "0", std::to_string(width) + "x" + std::to_string(height) + "x24", "-nolisten",
        "tcp"});
    ::setenv("DISPLAY", display.c_str(), 1);
    ::setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
    // JACK keeps one machine-wide table of servers with a few slots; a server that was killed
    // keeps its slot until a server of the same name starts. So the names come from a small
    // pool, and a name that a running server holds is passed over.
    bool ready = false;
    for (int slot = 0; slot < 6 && !ready; ++slot)
    {
        const auto jackName = "lumbrane-test-" + std::to_string(slot);
        ::setenv("JACK_DEFAULT_SERVER", jackName.c_str(), 1);
        jack_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"jackd", "-n", jackName, "-d", "dummy", "-r", "48000", "-p", "256"});
        ready = waitUntil(
            [&] {
                return jack_->waitForExit(0ms).has_value() ||
                       output({"jack_lsp"}).find("system:playback_1") != std::string::npos;
            },
            15s);
        // A server of another run that holds the name answers jack_lsp too; ours then ends.
        if (ready)
            ready = !jack_->waitForExit(300ms).has_value();
    }
    if (!ready)
        failure_ = "the JACK dummy server did not start";
    else if (!waitUntil([] { return runCommand({"xdpyinfo"}, 5s) == 0; }, 15s))
        failure_ = "Xvfb did not start";
}

Desktop::~Desktop()
{
    // Asked to end, both servers clean up after themselves (shared memory, lock files).
    for (auto* server : {jack_.get(), xvfb_.get()})
        if (server != nullptr && !server->waitForExit(0ms) && ::kill(server->pid(), SIGTERM) == 0)
            server->waitForExit(10s);
}

WrapperSettings::WrapperSettings(fs::path home) : home_(std::move(home)) {}

fs::path WrapperSettings::file() const
{
    return home_ / ".config" / "Lumbrane Veltor.settings";
}

juce::ValueTree WrapperSettings::state() const
{
    auto xml = juce::parseXML(juce::File(file().string()));
    if (xml == nullptr)
        return {};
    for (auto* value : xml->getChildIterator())
    {
        if (value->getStringAttribute("name") != "filterState")
            continue;
        juce::MemoryBlock block;
        if (!block.fromBase64Encoding(value->getStringAttribute("val")))
            return {};
        return juce::ValueTree::readFromData(block.getData(), block.getSize());
    }
    return {};
}

bool WrapperSettings::write(const juce::ValueTree& state, std::optional<juce::Point<int>> windowAt) const
{
    juce::XmlElement root("PROPERTIES");
    const auto add = [&](const char* name, const juce::String& text) {
        auto* value = root.createNewChildElement("VALUE");
        value->setAttribute("name", name);
        value->setAttribute("val", text);
    };
    if (state.isValid())
    {
        juce::MemoryBlock block;
        juce::MemoryOutputStream out(block, false);
        state.writeToStream(out);
        out.flush();
        add("filterState", block.toBase64Encoding());
    }
    if (windowAt)
    {
        add("windowX", juce::String(windowAt->x));
        add("windowY", juce::String(windowAt->y));
    }
    fs::create_directories(file().parent_path());
    return root.writeTo(juce::File(file().string()));
}

Screenshot Screenshot::take(const fs::path& png)
{
    Screenshot shot;
    App::parkPointer();
    fs::create_directories(png.parent_path());
    if (runCommand({"import", "-window", "root", png.string()}, 20s) == 0)
        shot.image_ = juce::ImageFileFormat::loadFrom(juce::File(png.string()));
    return shot;
}

juce::Colour Screenshot::at(int x, int y) const
{
    return image_.getPixelAt(x, y);
}

namespace {

bool near(juce::Colour a, juce::Colour b, int tolerance)
{
    return std::abs(a.getRed() - b.getRed()) <= tolerance && std::abs(a.getGreen() - b.getGreen()) <= tolerance &&
           std::abs(a.getBlue() - b.getBlue()) <= tolerance;
}

template <typename Visit>
int visit(const juce::Image& image, const Rect& r, Visit&& pixel)
{
    int count = 0;
    for (int y = std::max(r.y, 0); y < r.y + r.h && y < image.getHeight(); ++y)
        for (int x = std::max(r.x, 0); x < r.x + r.w && x < image.getWidth(); ++x, ++count)
            pixel(image.getPixelAt(x, y));
    return count;
}

}  // namespace

double Screenshot::share(const Rect& r, juce::Colour colour, int tolerance) const
{
    int matching = 0;
    const int all = visit(image_, r, [&](juce::Colour c) { matching += near(c, colour, tolerance) ? 1 : 0; });
    return all == 0 ? 0.0 : static_cast<double>(matching) / all;
}

double Screenshot::shareNot(const Rect& r, juce::Colour colour, int tolerance) const
{
    const int all = visit(image_, r, [](juce::Colour) {});
    return all == 0 ? 0.0 : 1.0 - share(r, colour, tolerance);
}

int Screenshot::colours(const Rect& r) const
{
    std::set<juce::uint32> seen;
    visit(image_, r, [&](juce::Colour c) { seen.insert(c.getARGB()); });
    return static_cast<int>(seen.size());
}

bool Screenshot::saveCrop(const Rect& r, const fs::path& png) const
{
    const auto crop = image_.getClippedImage({r.x, r.y, r.w, r.h});
    // The PNG writer aborts on an empty image.
    if (crop.isNull() || crop.getWidth() <= 0 || crop.getHeight() <= 0)
        return false;
    juce::File file(png.string());
    file.deleteFile();
    juce::FileOutputStream out(file);
    return out.openedOk() && juce::PNGImageFormat().writeImageToStream(crop, out);
}

App::App(fs::path home) : home_(std::move(home))
{
    const auto root = home_.string();
    process_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        "env", "HOME=" + root, "XDG_CONFIG_HOME=" + root + "/.config",
        // Only loopback exists where the tests run; ICE is kept on it.
        "LUMBRANE_ICE_LOOPBACK_ONLY=1", LUMBRANE_APP_PATH});
}

App::~App()
{
    if (process_ != nullptr && !quit(10s))
        process_->kill();
}

std::optional<int> App::quit(std::chrono::milliseconds timeout)
{
    // Once reaped, the PID may belong to another process: no signal then.
    if (const auto ended = process_->waitForExit(0ms))
        return ended;
    if (::kill(process_->pid(), SIGTERM) != 0)
        return process_->waitForExit(0ms);
    return process_->waitForExit(timeout);
}

std::vector<std::string> App::windows(const std::string& title) const
{
    // env execs the app, so the app keeps the child's PID.
    return words(output({"xdotool", "search", "--all", "--onlyvisible", "--pid", std::to_string(process_->pid()), "--name",
                         "^" + title + "$"}));
}

bool App::waitForWindow(std::chrono::milliseconds timeout)
{
    return waitUntil(
        [&] {
            const auto ids = windows("Lumbrane Veltor");
            if (ids.empty())
                return false;
            window_ = ids.back();
            return true;
        },
        timeout);
}

Rect App::geometry(const std::string& windowId)
{
    Rect g;
    std::istringstream in(output({"xdotool", "getwindowgeometry", "--shell", windowId}));
    for (std::string line; std::getline(in, line);)
    {
        const auto eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        const auto key = line.substr(0, eq);
        const int value = std::atoi(line.c_str() + eq + 1);
        if (key == "X")
            g.x = value;
        else if (key == "Y")
            g.y = value;
        else if (key == "WIDTH")
            g.w = value;
        else if (key == "HEIGHT")
            g.h = value;
    }
    return g;
}

Rect App::frame() const
{
    return geometry(window_);
}

std::optional<Rect> App::editorOn(const Screenshot& shot) const
{
    constexpr int width = 380;
    const auto f = frame();
    if (!shot.valid() || f.w < width || f.h < 50)
        return {};
    const int border = (f.w - width) / 2;
    const int left = f.x + border;
    const int bottom = f.y + f.h - border;
    // The left margin is bare background from the editor's top to its bottom.
    const auto background = lumbrane::ui::Palette::background;
    int top = bottom;
    while (top - 1 > f.y && near(shot.at(left + 4, top - 1), background, 6) &&
           near(shot.at(left + 12, top - 1), background, 6))
        --top;
    if (bottom - top < 100)
        return {};
    return Rect{left, top, width, bottom - top};
}

std::optional<Rect> App::waitForEditorHeight(int height, const fs::path& png, std::chrono::milliseconds timeout)
{
    bottomUnpainted_ = false;
    Screenshot shot;
    if (waitUntil(
            [&] {
                shot = Screenshot::take(png);
                editor_ = editorOn(shot);
                return editor_ && editor_->h == height;
            },
            timeout))
        return editor_;
    // A window of the right size whose editor is painted from its top down to some row, and
    // black below it, holds an editor of that height that was only partly drawn.
    const auto f = frame();
    const int border = (f.w - 380) / 2;
    const Rect column{f.x + border, f.y + f.h - border - height, 380, height};
    const auto background = lumbrane::ui::Palette::background;
    int painted = 0;
    while (painted < height && near(shot.at(column.x + 4, column.y + painted), background, 6))
        ++painted;
    if (shot.valid() && border >= 0 && painted > height / 2 && painted < height &&
        shot.at(column.x + 4, column.y + height - 2) == juce::Colours::black)
    {
        editor_ = column;
        bottomUnpainted_ = true;
    }
    return editor_;
}

bool App::click(int x, int y)
{
    return editor_ && clickAt(*editor_, x, y);
}

bool App::type(const std::string& text)
{
    return xdotool({"type", "--delay", "15", text});
}

bool App::parkPointer()
{
    // Without --sync: that waits for a move, and there is none when the pointer is parked already.
    return xdotool({"mousemove", "0", "0"});
}

bool App::key(const std::string& keys)
{
    return xdotool({"key", "--delay", "40", keys});
}

std::string App::dialogWindow(const std::string& title) const
{
    const auto ids = windows(title);
    return ids.empty() ? std::string() : ids.back();
}

bool App::waitForDialog(const std::string& title, std::string& id, std::chrono::milliseconds timeout) const
{
    // Found by its title before it is mapped, a dialog can still measure 0 x 0 on a busy machine.
    return waitUntil(
        [&] {
            if ((id = dialogWindow(title)).empty())
                return false;
            const auto g = geometry(id);
            return g.w > 0 && g.h > 0;
        },
        timeout);
}

bool App::focus(const std::string& windowId)
{
    return xdotool({"windowfocus", "--sync", windowId});
}

bool App::clickAt(const Rect& window, int x, int y)
{
    if (!xdotool({"mousemove", "--sync", std::to_string(window.x + x), std::to_string(window.y + y)}))
        return false;
    std::this_thread::sleep_for(80ms);
    const bool ok = xdotool({"click", "1"});
    std::this_thread::sleep_for(150ms);
    return ok;
}

bool App::choose(const std::string& title, const fs::path& path, std::chrono::milliseconds timeout)
{
    std::string id;
    if (!waitForDialog(title, id, timeout))
        return false;
    std::this_thread::sleep_for(300ms);
    const auto g = geometry(id);
    // The file name box runs along the bottom of the browser, above the buttons; Return takes
    // the typed path into the browser, and the Open button at the bottom right confirms it. A
    // busy machine may drop keys or a click on a browser still reading its folder: the path is
    // typed again, a few times at most.
    for (int attempt = 0; attempt < 3; ++attempt)
    {
        // A dialog that closed just after the last wait took the path: nothing is clicked blind.
        if (attempt > 0 && dialogWindow(title).empty())
            return true;
        if (!clickAt(g, g.w / 2, g.h - fileNameBoxFromBottom) || !key("ctrl+a") || !type(path.string()) ||
            !key("Return"))
            return false;
        std::this_thread::sleep_for(300ms);
        if (!clickAt(g, g.w - openButtonFromRight, g.h - openButtonFromBottom))
            return false;
        if (waitUntil([&] { return dialogWindow(title).empty(); }, 5s))
            return true;
    }
    return false;
}

std::string clipboardText()
{
    // xclip ends the text without a line feed, and only whole lines come back.
    auto text = output({"sh", "-c", "xclip -o -selection clipboard && echo"}, 5s);
    if (!text.empty())
        text.pop_back();
    return text;
}

}  // namespace lumbrane::test::app
