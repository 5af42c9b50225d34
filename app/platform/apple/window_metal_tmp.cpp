// Until the shared presentation helper lands: a picture put into the SDL
// window's X11 client area over a connection of its own, so any thread may
// present while SDL's own connection serves the main thread.
#include <qvapple/window.h>

#include <SDL_syswm.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <mutex>
#include <string>

namespace {

std::mutex presentLock;
Display* presentDisplay = nullptr;
std::string presentDisplayName;

}  // namespace

namespace qvapple {

bool presentToWindow(SDL_Window* window, const uint8_t* bgra, int width, int height, int pitch)
{
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (window == nullptr || bgra == nullptr || width <= 0 || height <= 0 ||
        !SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) {
        return false;
    }
    std::lock_guard<std::mutex> guard(presentLock);
    const char* name = DisplayString(info.info.x11.display);
    if (presentDisplay == nullptr || presentDisplayName != name) {
        if (presentDisplay != nullptr) {
            XCloseDisplay(presentDisplay);
        }
        presentDisplay = XOpenDisplay(name);
        presentDisplayName = name;
        if (presentDisplay == nullptr) {
            return false;
        }
    }
    XWindowAttributes attributes;
    if (XGetWindowAttributes(presentDisplay, info.info.x11.window, &attributes) == 0 || attributes.depth < 24) {
        return false;
    }
    XImage* image = XCreateImage(presentDisplay, attributes.visual, unsigned(attributes.depth), ZPixmap, 0,
                                 reinterpret_cast<char*>(const_cast<uint8_t*>(bgra)), unsigned(width),
                                 unsigned(height), 32, pitch);
    if (image == nullptr) {
        return false;
    }
    GC gc = XCreateGC(presentDisplay, info.info.x11.window, 0, nullptr);
    XPutImage(presentDisplay, info.info.x11.window, gc, image, 0, 0, 0, 0, unsigned(width), unsigned(height));
    XFreeGC(presentDisplay, gc);
    // The pixels are the caller's.
    image->data = nullptr;
    XDestroyImage(image);
    // Done at the server before returning: a read-back after this sees it.
    XSync(presentDisplay, False);
    return true;
}

}  // namespace qvapple
