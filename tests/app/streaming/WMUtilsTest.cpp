/*
 * Checks how environment variables decide three answers: whether the session is Wayland, whether
 * there is a desktop, and whether the GPU is slow. Each test walks a table of variable values and
 * expected answers, applying a row's values before asking, so no row inherits from the one before.
 * All rows run in one process, so the answers have to follow the environment as it changes. Each
 * test unsets its variables at the end, keeping them from the next test.
 */
#include "streaming/wmutils.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

void setOrUnset(const char* name, const char* value)
{
    // Null removes the variable while "" sets it to an empty string, so a table can tell the two
    // apart. The 1 lets setenv replace what an earlier row left.
    if (value == nullptr) {
        unsetenv(name);
    }
    else {
        setenv(name, value, 1);
    }
}

TEST(WMUtils, WaylandFromTheSessionEnvironment)
{
    struct Case {
        const char* waylandDisplay;
        const char* sessionType;
        bool expected;
    };
    // Either variable is enough for true, but an empty WAYLAND_DISPLAY counts as none.
    const Case cases[] = {
        {nullptr, nullptr, false},
        {"wayland-0", nullptr, true},
        {"", nullptr, false},
        {nullptr, "wayland", true},
        {nullptr, "x11", false},
        {"", "tty", false},
    };
    for (const Case& c : cases) {
        setOrUnset("WAYLAND_DISPLAY", c.waylandDisplay);
        setOrUnset("XDG_SESSION_TYPE", c.sessionType);
        EXPECT_EQ(WMUtils::isRunningWayland(), c.expected);
    }
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("XDG_SESSION_TYPE");
}

TEST(WMUtils, DesktopEnvironmentFromTheOverrideOrADisplayServer)
{
    struct Case {
        const char* override;
        const char* waylandDisplay;
        const char* display;
        bool expected;
    };
    // The "1x" row has no display server, so a parser that stopped after the leading 1 would
    // answer true and fail it.
    const Case cases[] = {
        // No override: a display server means a desktop.
        {nullptr, nullptr, nullptr, false},
        {nullptr, nullptr, ":0", true},
        {nullptr, "wayland-0", nullptr, true},
        {nullptr, "", "", false},
        // An integer override decides, whatever the display server.
        {"0", "wayland-0", ":0", false},
        {"1", nullptr, nullptr, true},
        {"7", nullptr, nullptr, true},
        {"-1", nullptr, nullptr, true},
        // Not an integer: as if unset.
        {"no", nullptr, ":0", true},
        {"no", nullptr, nullptr, false},
        {"", nullptr, nullptr, false},
        {"1x", nullptr, nullptr, false},
    };
    for (const Case& c : cases) {
        setOrUnset("HAS_DESKTOP_ENVIRONMENT", c.override);
        setOrUnset("WAYLAND_DISPLAY", c.waylandDisplay);
        setOrUnset("DISPLAY", c.display);
        EXPECT_EQ(WMUtils::isRunningDesktopEnvironment(), c.expected)
            << "HAS_DESKTOP_ENVIRONMENT=" << (c.override ? c.override : "(unset)")
            << " WAYLAND_DISPLAY=" << (c.waylandDisplay ? c.waylandDisplay : "(unset)")
            << " DISPLAY=" << (c.display ? c.display : "(unset)");
    }
    unsetenv("HAS_DESKTOP_ENVIRONMENT");
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("DISPLAY");
}

TEST(WMUtils, GpuSlowOnlyFromANonZeroInteger)
{
    struct Case {
        const char* value;
        bool expected;
    };
    const Case cases[] = {
        {nullptr, false}, {"1", true}, {"0", false}, {"2", true}, {"-1", true}, {"yes", false}, {"", false},
    };
    // A display server says nothing about the GPU.
    setenv("DISPLAY", ":0", 1);
    for (const Case& c : cases) {
        setOrUnset("GL_IS_SLOW", c.value);
        EXPECT_EQ(WMUtils::isGpuSlow(), c.expected) << "GL_IS_SLOW=" << (c.value ? c.value : "(unset)");
    }
    unsetenv("GL_IS_SLOW");
    unsetenv("DISPLAY");
}

} // namespace
