// Pictures into an SDL window through Xlib. SDL's own X connection belongs
// to the thread pumping events; render threads draw here, so the stand-in
// keeps a connection of its own, used under one lock.
#include <qvapple/window.h>

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstring>
#include <mutex>
#include <vector>

namespace {

std::mutex displayLock;
Display* display = nullptr;
// One GC serves every window of the screen's depth; made with the
// connection.
GC gc = nullptr;

}  // namespace

namespace qvapple {

bool presentToWindow(SDL_Window* window, const uint8_t* bgra, int width, int height, int pitch)
{
    if (window == nullptr || bgra == nullptr || width <= 0 || height <= 0 || pitch < width * 4) {
        return false;
    }
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) {
        return false;
    }
    const ::Window target = info.info.x11.window;
    // The connection is opened on the server SDL uses, once per process.
    const char* displayName = DisplayString(info.info.x11.display);

    std::lock_guard<std::mutex> lock(displayLock);
    if (display == nullptr) {
        display = XOpenDisplay(displayName);
        if (display == nullptr) {
            return false;
        }
    }
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, target, &attributes) == 0 || attributes.depth != 24 ||
        attributes.visual->red_mask != 0xff0000 || attributes.visual->green_mask != 0xff00 ||
        attributes.visual->blue_mask != 0xff) {
        return false;
    }

    // X wants its rows packed for 32-bit pixels: a tight picture goes as it
    // is (XPutImage only reads it), any other pitch through a packed copy.
    std::vector<char> packed;
    char* pixels = const_cast<char*>(reinterpret_cast<const char*>(bgra));
    if (pitch != width * 4) {
        packed.resize(size_t(width) * size_t(height) * 4);
        for (int y = 0; y < height; ++y) {
            std::memcpy(&packed[size_t(y) * size_t(width) * 4], bgra + size_t(y) * size_t(pitch),
                        size_t(width) * 4);
        }
        pixels = packed.data();
    }
    XImage* image = XCreateImage(display, attributes.visual, 24, ZPixmap, 0, pixels, unsigned(width),
                                 unsigned(height), 32, width * 4);
    if (image == nullptr) {
        return false;
    }
    image->byte_order = LSBFirst;
    if (gc == nullptr) {
        gc = XCreateGC(display, target, 0, nullptr);
    }
    XPutImage(display, target, gc, image, 0, 0, 0, 0, unsigned(width), unsigned(height));
    // The pixels are the caller's or ours, not Xlib's to free.
    image->data = nullptr;
    XDestroyImage(image);
    XSync(display, False);
    return true;
}

}  // namespace qvapple
