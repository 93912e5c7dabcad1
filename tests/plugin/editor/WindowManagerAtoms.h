#pragma once

#include <X11/Xlib.h>

namespace editortest {

// A bare X server knows only the predefined atoms, and the framework looks up the window
// manager's without creating them, so a window of its own would be given property 0 (BadAtom).
// A user's desktop has them; this makes them and holds a connection open while it lives, so a
// server that resets when its last client goes keeps them too. Make one before the framework
// connects.
class WindowManagerAtoms
{
public:
    WindowManagerAtoms() : display(XOpenDisplay(nullptr))
    {
        if (display == nullptr)
            return;
        for (const char* name : {"WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "_NET_WM_PING",
                                 "WM_CHANGE_STATE", "WM_STATE", "_NET_WM_WINDOW_TYPE", "_NET_WM_STATE",
                                 "_NET_WM_STATE_HIDDEN", "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_STATE_FULLSCREEN"})
            XInternAtom(display, name, False);
        XSync(display, False);
    }
    ~WindowManagerAtoms()
    {
        if (display != nullptr)
            XCloseDisplay(display);
    }
    WindowManagerAtoms(const WindowManagerAtoms&) = delete;
    WindowManagerAtoms& operator=(const WindowManagerAtoms&) = delete;

    bool made() const { return display != nullptr; }

private:
    ::Display* display;
};

}  // namespace editortest
