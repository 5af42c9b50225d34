#include "streamutils.h"

#include "main/logging.h"

#include <SDL_vulkan.h>

#include <atomic>
#include <cmath>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace {

bool detectAesNi()
{
#if defined(__x86_64__) || defined(__i386__)
    unsigned int eax = 0;
    unsigned int ebx = 0;
    unsigned int ecx = 0;
    unsigned int edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) {
        return false;
    }
    return (ecx & bit_AES) != 0;
#else
    return false;
#endif
}

// Asked once at start-up: the answer cannot change while the process runs.
const bool s_HasFastAes = detectAesNi();

} // namespace

int StreamUtils::getPlatformWindowFlags()
{
    // A Vulkan renderer can present only to a window made with this flag;
    // SDL's own OpenGL renderer re-creates the window for itself when it
    // needs to. SDL refuses to create a Vulkan window without the loader.
    if (SDL_WasInit(SDL_INIT_VIDEO) == 0) {
        return 0;
    }
    if (SDL_Vulkan_LoadLibrary(nullptr) != 0) {
        return 0;
    }
    SDL_Vulkan_UnloadLibrary();
    return SDL_WINDOW_VULKAN;
}

SDL_Window* StreamUtils::createTestWindow()
{
    SDL_StopTextInput();

    Uint32 flags = SDL_WINDOW_HIDDEN;
    const char* driver = SDL_GetCurrentVideoDriver();
    if (driver != nullptr && std::strcmp(driver, "KMSDRM") == 0) {
        // KMSDRM has no windows of other sizes than the display's.
        flags |= SDL_WINDOW_FULLSCREEN_DESKTOP;
    }

    const Uint32 platformFlags = static_cast<Uint32>(getPlatformWindowFlags());
    SDL_Window* window = SDL_CreateWindow("", 0, 0, 1280, 720, flags | platformFlags);
    if (window == nullptr) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Failed to create test window with platform flags: %s",
                    SDL_GetError());
        window = SDL_CreateWindow("", 0, 0, 1280, 720, flags);
    }
    return window;
}

void StreamUtils::scaleSourceToDestinationSurface(SDL_Rect* src, SDL_Rect* dst)
{
    // A rectangle without area has no aspect ratio to keep.
    if (src->w <= 0 || src->h <= 0 || dst->w <= 0 || dst->h <= 0) {
        return;
    }

    const float dstH = std::ceil(static_cast<float>(src->h) * dst->w / src->w);
    const float dstW = std::ceil(static_cast<float>(src->w) * dst->h / src->h);

    // Only the side that is used is converted back: the other one may not
    // fit an int for extreme ratios.
    if (dst->h < dstH) {
        const int width = static_cast<int>(dstW);
        dst->x += (dst->w - width) / 2;
        dst->w = width;
    }
    else {
        const int height = static_cast<int>(dstH);
        dst->y += (dst->h - height) / 2;
        dst->h = height;
    }
}

void StreamUtils::screenSpaceToNormalizedDeviceCoords(SDL_FRect* rect, int viewportWidth, int viewportHeight)
{
    if (viewportWidth <= 0 || viewportHeight <= 0) {
        return;
    }

    const float halfWidth = viewportWidth * 0.5f;
    const float halfHeight = viewportHeight * 0.5f;
    rect->x = rect->x / halfWidth - 1.0f;
    rect->y = rect->y / halfHeight - 1.0f;
    rect->w = rect->w / halfWidth;
    rect->h = rect->h / halfHeight;
}

void StreamUtils::screenSpaceToNormalizedDeviceCoords(SDL_Rect* src, SDL_FRect* dst, int viewportWidth,
                                                      int viewportHeight)
{
    if (viewportWidth <= 0 || viewportHeight <= 0) {
        return;
    }

    dst->x = static_cast<float>(src->x);
    dst->y = static_cast<float>(src->y);
    dst->w = static_cast<float>(src->w);
    dst->h = static_cast<float>(src->h);
    screenSpaceToNormalizedDeviceCoords(dst, viewportWidth, viewportHeight);
}

int StreamUtils::getDisplayRefreshRate(SDL_Window* window)
{
    int displayIndex = SDL_GetWindowDisplayIndex(window);
    if (displayIndex < 0) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Failed to get current display: %s", SDL_GetError());
        displayIndex = 0;
    }

    SDL_DisplayMode mode;
    if ((SDL_GetWindowFlags(window) & SDL_WINDOW_FULLSCREEN_DESKTOP) == SDL_WINDOW_FULLSCREEN) {
        // Exclusive full screen runs at the window's own mode.
        if (SDL_GetWindowDisplayMode(window, &mode) != 0) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_GetWindowDisplayMode() failed: %s", SDL_GetError());
            return 60;
        }
    }
    else if (SDL_GetCurrentDisplayMode(displayIndex, &mode) != 0) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_GetCurrentDisplayMode() failed: %s", SDL_GetError());
        return 60;
    }

    if (mode.refresh_rate == 0) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Refresh rate unknown; assuming 60 Hz");
        return 60;
    }
    return mode.refresh_rate;
}

bool StreamUtils::hasFastAes()
{
    return s_HasFastAes;
}

bool StreamUtils::getNativeDesktopMode(int displayIndex, SDL_DisplayMode* mode, SDL_Rect* safeArea)
{
    if (SDL_WasInit(SDL_INIT_VIDEO) == 0) {
        return false;
    }
    if (displayIndex < 0 || displayIndex >= SDL_GetNumVideoDisplays()) {
        return false;
    }

    // SDL lists a display's modes largest first: the first is its native one.
    SDL_DisplayMode nativeMode;
    if (SDL_GetDisplayMode(displayIndex, 0, &nativeMode) != 0) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_GetDisplayMode() failed: %s", SDL_GetError());
        return false;
    }

    *mode = nativeMode;
    // Nothing covers part of a display here: the safe area is all of it.
    *safeArea = SDL_Rect{0, 0, nativeMode.w, nativeMode.h};
    return true;
}

void StreamUtils::enterAsyncLoggingMode()
{
    g_AsyncLoggingEnabled.fetch_add(1);
}

void StreamUtils::exitAsyncLoggingMode()
{
    g_AsyncLoggingEnabled.fetch_sub(1);
}
