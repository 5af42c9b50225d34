#include "wmutils.h"

#include <QtGlobal>

#include <cstdlib>
#include <cstring>

namespace {

bool isSetAndNotEmpty(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0';
}

} // namespace

bool WMUtils::isRunningWayland()
{
    // A Wayland session announces its compositor socket; XDG_SESSION_TYPE
    // covers sessions started without it in the environment.
    if (isSetAndNotEmpty("WAYLAND_DISPLAY")) {
        return true;
    }
    const char* sessionType = std::getenv("XDG_SESSION_TYPE");
    return sessionType != nullptr && std::strcmp(sessionType, "wayland") == 0;
}

bool WMUtils::isRunningDesktopEnvironment()
{
    // A value that is not an integer counts as unset.
    bool ok = false;
    const int overridden = qEnvironmentVariableIntValue("HAS_DESKTOP_ENVIRONMENT", &ok);
    if (ok) {
        return overridden != 0;
    }
    // Without a display server (a console with KMSDRM) windows cannot sit
    // on a desktop.
    return isSetAndNotEmpty("WAYLAND_DISPLAY") || isSetAndNotEmpty("DISPLAY");
}

bool WMUtils::isGpuSlow()
{
    bool ok = false;
    const int slow = qEnvironmentVariableIntValue("GL_IS_SLOW", &ok);
    return ok && slow != 0;
}
