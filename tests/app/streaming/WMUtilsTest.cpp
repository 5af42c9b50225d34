#include "streaming/wmutils.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(WMUtils, WaylandFromTheSessionEnvironment)
{
    struct Case {
        const char* waylandDisplay;
        const char* sessionType;
        bool expected;
    };
    const Case cases[] = {
        {nullptr, nullptr, false},
        {"wayland-0", nullptr, true},
        {"", nullptr, false},
        {nullptr, "wayland", true},
        {nullptr, "x11", false},
        {"", "tty", false},
    };
    for (const Case& c : cases) {
        auto set = [](const char* name, const char* value) {
            if (value == nullptr) {
                unsetenv(name);
            }
            else {
                setenv(name, value, 1);
            }
        };
        set("WAYLAND_DISPLAY", c.waylandDisplay);
        set("XDG_SESSION_TYPE", c.sessionType);
        EXPECT_EQ(WMUtils::isRunningWayland(), c.expected);
    }
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("XDG_SESSION_TYPE");
}

} // namespace
