#pragma once

#include <map>
#include <string>

#include "app/AppHarness.h"

// Where the editor puts each control, worked out from the rows of its column independently of
// the editor's own code, so that the tests can click a control and check its pixels.
namespace lumbrane::test::app {

struct EditorView
{
    bool connected = false;  // the connected-room form
    bool createMode = false;
    int presenceEntries = -1;  // -1: the panel is not in a room
    bool advanced = false;
    bool diagnostics = false;
    bool logShown = false;
    bool about = false;
};

class EditorLayout
{
public:
    explicit EditorLayout(const EditorView& view);

    // The control's rectangle in editor coordinates; throws std::out_of_range for a control
    // that the view does not show.
    const Rect& operator[](const std::string& control) const { return rects_.at(control); }
    bool shows(const std::string& control) const { return rects_.count(control) != 0; }
    // The column's height with its margins: the editor's height.
    int height() const { return height_; }

    static int presencePanelHeight(int entries);

private:
    std::map<std::string, Rect> rects_;
    int height_ = 0;
};

}  // namespace lumbrane::test::app
