#pragma once

// Facts about the window system that the streaming code and the preferences ask.
class WMUtils
{
public:
    // Whether the process runs under a Wayland compositor.
    static bool isRunningWayland();

    // Whether a desktop (X11 or Wayland) shows our windows, so a windowed
    // stream makes sense. HAS_DESKTOP_ENVIRONMENT set to an integer decides
    // instead (0 = no desktop).
    static bool isRunningDesktopEnvironment();

    // Whether the GPU is too slow for desktop composition of the stream:
    // only when GL_IS_SLOW is set to a non-zero integer.
    static bool isGpuSlow();
};
