// Reading a window back through the X server. Kept apart from the tests:
// Xlib's macros (None, Bool, Status) clash with GoogleTest's names.
#include "RendererTestSupport.h"

#include <SDL_syswm.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace rendertest {

// The window's contents as the X server shows them.
Picture readWindow(SDL_Window* window)
{
    Picture picture;
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) {
        return picture;
    }
    int width = 0;
    int height = 0;
    SDL_GetWindowSize(window, &width, &height);
    // Requests on this connection are handled in order: whatever SDL drew
    // before is in the window when the image is taken.
    XSync(info.info.x11.display, False);
    XImage* image = XGetImage(info.info.x11.display, info.info.x11.window, 0, 0, width, height, AllPlanes, ZPixmap);
    if (image == nullptr) {
        return picture;
    }
    picture.width = width;
    picture.height = height;
    picture.bgrx.resize(static_cast<size_t>(width) * height * 4);
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++) {
            const unsigned long value = XGetPixel(image, x, y);
            uint8_t* out = &picture.bgrx[(static_cast<size_t>(y) * width + x) * 4];
            out[0] = static_cast<uint8_t>(value & 0xFF);
            out[1] = static_cast<uint8_t>((value >> 8) & 0xFF);
            out[2] = static_cast<uint8_t>((value >> 16) & 0xFF);
            out[3] = 0;
        }
    }
    XDestroyImage(image);
    return picture;
}

namespace {

// SDL keeps using the window it still believes in; Xlib's default handler
// would end the program on the first BadWindow.
int ignoreXErrors(Display*, XErrorEvent*)
{
    return 0;
}

Display* s_DisplayWithLostWindow = nullptr;

} // namespace

void settleXErrors()
{
    if (s_DisplayWithLostWindow != nullptr) {
        XSync(s_DisplayWithLostWindow, False);
    }
}

bool destroyXWindow(SDL_Window* window)
{
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) {
        return false;
    }
    XSetErrorHandler(ignoreXErrors);
    s_DisplayWithLostWindow = info.info.x11.display;
    XDestroyWindow(info.info.x11.display, info.info.x11.window);
    XSync(info.info.x11.display, False);
    return true;
}

} // namespace rendertest
