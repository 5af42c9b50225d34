// The X side of the session stream tests; see SessionStreamSupport.h.
#include "SessionStreamSupport.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstring>

namespace streamtest {

namespace {

Display* dpy(void* display)
{
    return static_cast<Display*>(display);
}

Window search(Display* display, Window parent, const char* title)
{
    Window root;
    Window up;
    Window* children = nullptr;
    unsigned count = 0;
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
                if (XGetWindowAttributes(display, children[i], &attributes) != 0 &&
                    attributes.map_state == IsViewable) {
                    found = children[i];
                }
            }
            XFree(name.value);
        }
        if (found == 0) {
            found = search(display, children[i], title);
        }
    }
    if (children != nullptr) {
        XFree(children);
    }
    return found;
}

XErrorHandler g_PreviousErrorHandler = nullptr;
Display* g_ProbeDisplay = nullptr;

// SDL destroys and re-creates its windows while the probe walks the tree: a
// window gone between two requests is no reason for Xlib to end the process.
int ignoreProbeErrors(Display* display, XErrorEvent* event)
{
    if (display == g_ProbeDisplay || g_PreviousErrorHandler == nullptr) {
        return 0;
    }
    return g_PreviousErrorHandler(display, event);
}

} // namespace

XWindowProbe::XWindowProbe() : display_(XOpenDisplay(nullptr))
{
    if (display_ != nullptr && g_ProbeDisplay == nullptr) {
        g_ProbeDisplay = dpy(display_);
        g_PreviousErrorHandler = XSetErrorHandler(ignoreProbeErrors);
    }
}

XWindowProbe::~XWindowProbe()
{
    if (display_ != nullptr) {
        if (other_ != 0) {
            XDestroyWindow(dpy(display_), other_);
        }
        XSync(dpy(display_), False);
        if (g_ProbeDisplay == dpy(display_)) {
            XSetErrorHandler(g_PreviousErrorHandler);
            g_ProbeDisplay = nullptr;
            g_PreviousErrorHandler = nullptr;
        }
        XCloseDisplay(dpy(display_));
    }
}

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
    XTranslateCoordinates(dpy(display_), window, DefaultRootWindow(dpy(display_)), 0, 0, x, y, &child);
    *width = attributes.width;
    *height = attributes.height;
    return true;
}

std::vector<uint8_t> XWindowProbe::capture(XWindow window, int* width, int* height)
{
    int x = 0;
    int y = 0;
    if (!geometry(window, &x, &y, width, height)) {
        return {};
    }
    XImage* image = XGetImage(dpy(display_), DefaultRootWindow(dpy(display_)), x, y, static_cast<unsigned>(*width),
                              static_cast<unsigned>(*height), AllPlanes, ZPixmap);
    if (image == nullptr) {
        return {};
    }
    std::vector<uint8_t> rgb(static_cast<size_t>(*width) * static_cast<size_t>(*height) * 3);
    size_t at = 0;
    for (int row = 0; row < *height; row++) {
        for (int col = 0; col < *width; col++) {
            const unsigned long pixel = XGetPixel(image, col, row);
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
    XSync(dpy(display_), False);
}

void XWindowProbe::focusAway()
{
    if (display_ == nullptr) {
        return;
    }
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

} // namespace streamtest
