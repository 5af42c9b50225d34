#pragma once

#include <SDL.h>

// What the streaming code needs to know about the platform and its window
// system, kept out of the session, the decoder and the renderers.
class StreamUtils
{
public:
    // Flags added to every stream and test window: SDL_WINDOW_VULKAN when SDL
    // can load the Vulkan loader, so a Vulkan renderer can use the window;
    // otherwise 0. Needs SDL's video subsystem.
    static int getPlatformWindowFlags();

    // A hidden 1280x720 window for capability probes, or null. The caller
    // destroys it.
    static SDL_Window* createTestWindow();

    // Fits src's aspect ratio into dst, centred, changing dst in place.
    static void scaleSourceToDestinationSurface(SDL_Rect* src, SDL_Rect* dst);

    // Converts a rectangle from viewport pixels (y measured upward from the
    // bottom edge) to normalised device coordinates.
    static void screenSpaceToNormalizedDeviceCoords(SDL_FRect* rect, int viewportWidth, int viewportHeight);
    static void screenSpaceToNormalizedDeviceCoords(SDL_Rect* src, SDL_FRect* dst, int viewportWidth,
                                                    int viewportHeight);

    // The refresh rate of the window's display in Hz; 60 when unknown.
    static int getDisplayRefreshRate(SDL_Window* window);

    // Whether the CPU has the AES-NI instructions.
    static bool hasFastAes();

    // The display's native mode (its largest SDL mode) and its safe area;
    // false, with both untouched, for an index SDL does not know or when
    // SDL's video subsystem is not initialised.
    static bool getNativeDesktopMode(int displayIndex, SDL_DisplayMode* mode, SDL_Rect* safeArea);

    // While at least one of these is entered, log writes go to the logger
    // pool instead of the calling thread. Calls nest and pair up.
    static void enterAsyncLoggingMode();
    static void exitAsyncLoggingMode();
};
