// The display the window-drawing benchmarks use: an Xvfb of their own, large
// enough for 4K windows, with SDL's video on it.
#pragma once

#include "../tests/app/streaming/XvfbServer.h"

#include <SDL.h>

#include <cstdlib>

namespace benchdisplay {

inline streamtest::XvfbServer& xServer()
{
    static streamtest::XvfbServer server("3840x2160x24");
    return server;
}

// Starts the X server and SDL's video once; false when either failed.
inline bool videoReady()
{
    static const bool ready = [] {
        if (!xServer().running()) {
            return false;
        }
        setenv("SDL_VIDEODRIVER", "x11", 1);
        // SDL's X11 driver opens a D-Bus connection it never closes; keep it
        // off the machine's buses.
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qv-bench-bus", 1);
        setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/qv-bench-bus", 1);
        return SDL_Init(SDL_INIT_VIDEO) == 0;
    }();
    return ready;
}

} // namespace benchdisplay
