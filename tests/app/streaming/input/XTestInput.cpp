/*
 * Feeds synthetic key, motion and button events to the X server over a connection that each
 * XTestInput opens and closes for itself. Without a display the senders return at once and
 * pointer() gives false. The error handler is separate from these objects and applies to the whole
 * process.
 */
#include "XTestInput.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace streamtest {

namespace {

Display* dpy(void* display)
{
    return static_cast<Display*>(display);
}

XErrorHandler g_PreviousHandler = nullptr;

int skipVanishedWindow(Display* display, XErrorEvent* error)
{
    if (error->error_code == BadWindow) {
        return 0;
    }
    return g_PreviousHandler != nullptr ? g_PreviousHandler(display, error) : 0;
}

} // namespace

void ignoreVanishedWindows()
{
    // A second install would get skipVanishedWindow back as the previous handler, and forwarding
    // an error would then recurse without end.
    if (g_PreviousHandler == nullptr) {
        g_PreviousHandler = XSetErrorHandler(skipVanishedWindow);
    }
}

XTestInput::XTestInput() : display_(XOpenDisplay(nullptr)) {}

XTestInput::~XTestInput()
{
    if (display_ != nullptr) {
        XCloseDisplay(dpy(display_));
    }
}

void XTestInput::key(unsigned keycode, bool press)
{
    if (display_ == nullptr) {
        return;
    }
    XTestFakeKeyEvent(dpy(display_), keycode, press ? True : False, CurrentTime);
    XSync(dpy(display_), False);
}

void XTestInput::moveTo(int x, int y)
{
    if (display_ == nullptr) {
        return;
    }
    // Screen -1 means the one the pointer is on now.
    XTestFakeMotionEvent(dpy(display_), -1, x, y, CurrentTime);
    XSync(dpy(display_), False);
}

void XTestInput::moveBy(int dx, int dy)
{
    if (display_ == nullptr) {
        return;
    }
    XTestFakeRelativeMotionEvent(dpy(display_), dx, dy, CurrentTime);
    XSync(dpy(display_), False);
}

void XTestInput::button(unsigned button, bool press)
{
    if (display_ == nullptr) {
        return;
    }
    XTestFakeButtonEvent(dpy(display_), button, press ? True : False, CurrentTime);
    XSync(dpy(display_), False);
}

bool XTestInput::pointer(int* x, int* y)
{
    if (display_ == nullptr) {
        return false;
    }
    Window root = 0;
    Window child = 0;
    int windowX = 0;
    int windowY = 0;
    unsigned int mask = 0;
    // Also false when the pointer is on another screen than the default root's.
    return XQueryPointer(dpy(display_), DefaultRootWindow(dpy(display_)), &root, &child, x, y, &windowX, &windowY,
                         &mask) == True;
}

} // namespace streamtest
