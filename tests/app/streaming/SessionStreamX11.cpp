// The X side of the session stream tests; see SessionStreamSupport.h.
#include "SessionStreamSupport.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

namespace streamtest {

namespace {

// Gives the stored connection back its Xlib type. It opens and checks nothing, so null comes out
// as null and callers test display_ first.
Display* dpy(void* display)
{
    return static_cast<Display*>(display);
}

// Xlib's default error handler ends the program. A window the probe found
// may be gone by the time the probe uses it (SDL's hidden test windows come
// and go while the tree is walked, a stream may end), so errors on the
// probes' own connections are ignored: the request simply had no effect.
// Errors on any other connection (SDL's) go where they went before.
std::mutex g_ProbeDisplaysLock;
// Guarded by the lock above. A connection must leave the list before it is closed: a later one
// could get the same address and have its errors swallowed.
std::vector<Display*> g_ProbeDisplays;
std::atomic<XErrorHandler> g_PreviousErrorHandler{nullptr};

int probeErrorHandler(Display* display, XErrorEvent* event)
{
    {
        // The lock ends with this block, so the previous handler below runs without it.
        std::lock_guard<std::mutex> lock(g_ProbeDisplaysLock);
        if (std::find(g_ProbeDisplays.begin(), g_ProbeDisplays.end(), display) != g_ProbeDisplays.end()) {
            return 0;
        }
    }
    const XErrorHandler previous = g_PreviousErrorHandler.load();
    return previous != nullptr ? previous(display, event) : 0;
}

void addProbeDisplay(Display* display)
{
    {
        std::lock_guard<std::mutex> lock(g_ProbeDisplaysLock);
        g_ProbeDisplays.push_back(display);
    }
    // Put in again for every probe: SDL puts back the handler it found
    // whenever its video subsystem is shut down, between streams.
    const XErrorHandler previous = XSetErrorHandler(probeErrorHandler);
    // Once installed, the handler gets itself back here. Storing that would make it call itself
    // without end.
    if (previous != probeErrorHandler) {
        g_PreviousErrorHandler = previous;
    }
}

// The handler itself stays installed. From here on, an error on this connection goes to the
// previous handler.
void removeProbeDisplay(Display* display)
{
    std::lock_guard<std::mutex> lock(g_ProbeDisplaysLock);
    g_ProbeDisplays.erase(std::remove(g_ProbeDisplays.begin(), g_ProbeDisplays.end(), display),
                          g_ProbeDisplays.end());
}

// Walks the tree depth first and returns the first viewable window whose title matches byte for
// byte, or 0. The parent's own title is not looked at.
Window search(Display* display, Window parent, const char* title)
{
    Window root;
    Window up;
    Window* children = nullptr;
    unsigned count = 0;
    // This also fails when the parent has vanished during the walk; its subtree then counts as
    // empty.
    if (XQueryTree(display, parent, &root, &up, &children, &count) == 0) {
        return 0;
    }
    Window found = 0;
    for (unsigned i = 0; i < count && found == 0; i++) {
        // SDL names its windows in UTF-8, which XFetchName does not return.
        XTextProperty name;
        if (XGetWMName(display, children[i], &name) != 0 && name.value != nullptr) {
            if (name.nitems == strlen(title) && memcmp(name.value, title, name.nitems) == 0) {
                XWindowAttributes attributes;
                // A window that is unmapped, or has an unmapped ancestor, is not viewable, so a
                // hidden window with the same title is passed over.
                if (XGetWindowAttributes(display, children[i], &attributes) != 0 &&
                    attributes.map_state == IsViewable) {
                    found = children[i];
                }
            }
            XFree(name.value);
        }
        if (found == 0) {
            // A window with the right title that is not viewable gets here too, so its children
            // are still searched.
            found = search(display, children[i], title);
        }
    }
    if (children != nullptr) {
        XFree(children);
    }
    return found;
}

} // namespace

// A null name makes Xlib read DISPLAY. If no server answers, display_ stays null and the methods
// return empty results or do nothing.
XWindowProbe::XWindowProbe() : display_(XOpenDisplay(nullptr))
{
    if (display_ != nullptr) {
        addProbeDisplay(dpy(display_));
    }
}

XWindowProbe::~XWindowProbe()
{
    if (display_ != nullptr) {
        if (other_ != 0) {
            XDestroyWindow(dpy(display_), other_);
        }
        // Errors still in flight are read here too.
        XSync(dpy(display_), False);
        // Must follow the sync above, or a late error would reach the previous handler, which may
        // end the program.
        removeProbeDisplay(dpy(display_));
        XCloseDisplay(dpy(display_));
    }
}

// Searches the whole tree every 50 ms until the window is viewable. A timeout of 0 gives 0 without
// a single search.
XWindow XWindowProbe::find(const char* title, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (display_ != nullptr && std::chrono::steady_clock::now() < deadline) {
        Window found = search(dpy(display_), DefaultRootWindow(dpy(display_)), title);
        if (found != 0) {
            return found;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
}

bool XWindowProbe::geometry(XWindow window, int* x, int* y, int* width, int* height)
{
    XWindowAttributes attributes;
    if (display_ == nullptr || window == 0 || XGetWindowAttributes(dpy(display_), window, &attributes) == 0) {
        return false;
    }
    Window child;
    // The attributes hold a position relative to the parent, which may be a window manager's
    // frame. Translating the corner 0,0 gives the place on the screen.
    XTranslateCoordinates(dpy(display_), window, DefaultRootWindow(dpy(display_)), 0, 0, x, y, &child);
    *width = attributes.width;
    *height = attributes.height;
    return true;
}

// Reads the root window at the place of the given one, so whatever covers it is in the picture.
// The result has three bytes per pixel, top row first: 2 by 2 pixels make 12 bytes.
std::vector<uint8_t> XWindowProbe::capture(XWindow window, int* width, int* height)
{
    int x = 0;
    int y = 0;
    if (!geometry(window, &x, &y, width, height)) {
        return {};
    }
    XImage* image = XGetImage(dpy(display_), DefaultRootWindow(dpy(display_)), x, y, static_cast<unsigned>(*width),
                              static_cast<unsigned>(*height), AllPlanes, ZPixmap);
    // The server refuses a rectangle that reaches outside the screen. The size has been written by
    // then, so callers must test the vector.
    if (image == nullptr) {
        return {};
    }
    std::vector<uint8_t> rgb(static_cast<size_t>(*width) * static_cast<size_t>(*height) * 3);
    size_t at = 0;
    for (int row = 0; row < *height; row++) {
        for (int col = 0; col < *width; col++) {
            const unsigned long pixel = XGetPixel(image, col, row);
            // The shifts fit masks of 0xff0000, 0xff00 and 0xff: pixel 0x123456 becomes 0x12,
            // 0x34, 0x56.
            rgb[at++] = static_cast<uint8_t>((pixel & image->red_mask) >> 16);
            rgb[at++] = static_cast<uint8_t>((pixel & image->green_mask) >> 8);
            rgb[at++] = static_cast<uint8_t>(pixel & image->blue_mask);
        }
    }
    XDestroyImage(image);
    return rgb;
}

void XWindowProbe::focus(XWindow window)
{
    if (display_ == nullptr) {
        return;
    }
    XSetInputFocus(dpy(display_), window, RevertToParent, CurrentTime);
    // Waits until the server has handled the request, so the caller can rely on its effect. A
    // window that is not viewable is refused and the focus stays put.
    XSync(dpy(display_), False);
}

void XWindowProbe::focusAway()
{
    if (display_ == nullptr) {
        return;
    }
    // Made on first use and kept for later calls; the destructor destroys it.
    if (other_ == 0) {
        other_ = XCreateSimpleWindow(dpy(display_), DefaultRootWindow(dpy(display_)), 0, 0, 50, 50, 0, 0, 0);
        XMapWindow(dpy(display_), other_);
        XSync(dpy(display_), False);
    }
    focus(other_);
}

void XWindowProbe::resize(XWindow window, int width, int height)
{
    if (display_ == nullptr) {
        return;
    }
    XResizeWindow(dpy(display_), window, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XSync(dpy(display_), False);
}

void XWindowProbe::place(XWindow window, int x, int y, int width, int height)
{
    if (display_ == nullptr) {
        return;
    }
    XMoveResizeWindow(dpy(display_), window, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XSync(dpy(display_), False);
}

void XWindowProbe::watchManagerRequests()
{
    if (display_ == nullptr) {
        return;
    }
    // Clients send their window manager requests to the root window, and this mask delivers a copy
    // here. Select it before the request is made, as earlier events are not kept.
    XSelectInput(dpy(display_), DefaultRootWindow(dpy(display_)), SubstructureNotifyMask);
    XSync(dpy(display_), False);
}

// Takes events off the queue until the wanted one comes. The others are dropped, so a later call
// for another window cannot find them.
bool XWindowProbe::iconifyRequested(XWindow window, int timeoutMs)
{
    if (display_ == nullptr) {
        return false;
    }
    const Atom changeState = XInternAtom(dpy(display_), "WM_CHANGE_STATE", False);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        while (XPending(dpy(display_)) > 0) {
            XEvent event;
            XNextEvent(dpy(display_), &event);
            // Xlib's XIconifyWindow sends this message: WM_CHANGE_STATE with IconicState as the
            // first value.
            if (event.type == ClientMessage && event.xclient.message_type == changeState &&
                event.xclient.window == window && event.xclient.data.l[0] == IconicState) {
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

} // namespace streamtest
