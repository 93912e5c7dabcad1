#include "app/EditorLayout.h"

namespace lumbrane::test::app {

namespace {

constexpr int margin = 20;
constexpr int columnWidth = 340;

// Cuts rows off the top of the column.
class Column
{
public:
    explicit Column(std::map<std::string, Rect>& rects) : rects_(rects) {}

    Rect row(int h)
    {
        Rect r{margin, y_, columnWidth, h};
        y_ += h;
        return r;
    }
    void gap(int h) { y_ += h; }
    void put(const std::string& name, const Rect& r) { rects_[name] = r; }
    void full(const std::string& name, int h) { put(name, row(h)); }
    int y() const { return y_; }

private:
    std::map<std::string, Rect>& rects_;
    int y_ = margin;
};

}  // namespace

int EditorLayout::presencePanelHeight(int entries)
{
    if (entries < 0)
        return 34;
    const int rows = (entries > 5 ? 5 : entries) + (entries > 5 ? 1 : 0);
    return 40 + 22 * rows;
}

EditorLayout::EditorLayout(const EditorView& view)
{
    Column c(rects_);
    c.full("titleLabel", 30);
    c.gap(8);
    if (!view.connected)
    {
        const auto tabs = c.row(32);
        c.put("joinTab", {tabs.x, tabs.y, columnWidth / 2, 32});
        c.put("createTab", {tabs.x + columnWidth / 2, tabs.y, columnWidth - columnWidth / 2, 32});
        c.gap(16);
        c.full("hintLabel", 20);
        c.gap(8);
        if (!view.createMode)
        {
            c.full("roomCodeLabel", 16);
            c.full("roomCodeEditor", 28);
            c.gap(8);
        }
        c.full("nameLabel", 16);
        c.full("nameEditor", 28);
        c.gap(10);
        c.full(view.createMode ? "createButton" : "connectButton", 32);
        c.gap(10);
    }
    else
    {
        c.full("connectedCodeLabel", 16);
        c.full("roomCodeDisplay", 32);
        c.gap(16);
        const auto buttons = c.row(32);
        c.put("disconnectButton", {buttons.x, buttons.y, 120, 32});
        c.put("copyButton", {buttons.x + columnWidth - 100, buttons.y, 100, 32});
        c.gap(10);
    }
    c.full("meter", 26);
    c.gap(8);
    c.full("statusLabel", 18);
    c.gap(8);
    c.full("presencePanel", presencePanelHeight(view.presenceEntries));
    c.gap(10);
    const auto listen = c.row(22);
    c.put("listenToggle", {listen.x, listen.y, columnWidth - 120, 22});
    c.put("volumeSlider", {listen.x + columnWidth - 120, listen.y, 120, 22});
    c.full("statsLabel", 16);
    c.gap(4);
    c.full("muteToggle", 22);
    c.gap(10);
    const auto file = c.row(24);
    c.put("fileTransferLabel", {file.x, file.y, 120, 24});
    c.put("sendFileButton", {file.x + columnWidth - 96, file.y, 96, 24});
    c.gap(6);
    c.full("transferList", 80);
    c.gap(10);
    c.full("advancedHeader", 22);
    if (view.advanced)
    {
        const auto labelled = [&](const std::string& label, const std::string& control, int before) {
            c.gap(before);
            const auto r = c.row(24);
            c.put(label, {r.x, r.y, 90, 24});
            c.put(control, {r.x + 90, r.y, columnWidth - 90, 24});
        };
        labelled("qualityLabel", "qualityBox", 4);
        labelled("latencyLabel", "latencyBox", 6);
        labelled("jitterLabel", "jitterSlider", 6);
        labelled("downloadsLabel", "folderButton", 6);
        rects_["folderButton"].w = 96;
        c.gap(8);
        c.full("serverLabel", 15);
        c.full("serverEditor", 26);
        c.gap(4);
        c.full("skipTlsToggle", 20);
        c.gap(4);
        c.full("askToggle", 20);
    }
    c.gap(8);
    c.full("diagnosticsHeader", 22);
    if (view.diagnostics)
    {
        c.gap(4);
        const auto buttons = c.row(28);
        c.put("captureButton", {buttons.x, buttons.y, 96, 28});
        c.put("saveWavButton", {buttons.x + 102, buttons.y, 90, 28});
        c.put("copyStatsButton", {buttons.x + 198, buttons.y, 84, 28});
        c.gap(4);
        c.full("captureStatusLabel", 16);
        c.gap(6);
        const auto log = c.row(24);
        c.put("showLogButton", {log.x, log.y, 90, 24});
        c.put("copyLogButton", {log.x + 98, log.y, 90, 24});
        c.put("verboseToggle", {log.x + 196, log.y, columnWidth - 196, 24});
        if (view.logShown)
        {
            c.gap(6);
            c.full("logView", 214);
        }
    }
    c.gap(8);
    c.full("aboutHeader", 22);
    if (view.about)
    {
        c.gap(4);
        c.full("aboutLabel", 34);
        c.full("projectLink", 18);
    }

    // The open sections reserve a little more than their rows take.
    height_ = c.y() + margin + (view.advanced ? 11 : 0) + (view.diagnostics ? 10 : 0);
}

}  // namespace lumbrane::test::app
