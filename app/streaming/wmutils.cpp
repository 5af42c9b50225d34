#include "wmutils.h"

#include <cstdlib>
#include <cstring>

bool WMUtils::isRunningWayland()
{
    // A Wayland session announces its compositor socket; XDG_SESSION_TYPE
    // covers sessions started without it in the environment.
    const char* display = std::getenv("WAYLAND_DISPLAY");
    if (display != nullptr && display[0] != '\0') {
        return true;
    }
    const char* sessionType = std::getenv("XDG_SESSION_TYPE");
    return sessionType != nullptr && std::strcmp(sessionType, "wayland") == 0;
}
