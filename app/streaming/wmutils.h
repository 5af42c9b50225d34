#pragma once

// Facts about the window system that the streaming code and the preferences ask.
class WMUtils
{
public:
    // Whether the process runs under a Wayland compositor.
    static bool isRunningWayland();
};
