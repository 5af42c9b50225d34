// Shows a picture in an SDL window on this OS, as the stand-in's layers
// present into the real window.
#pragma once

#include <SDL.h>

#include <cstdint>

namespace qvapple {

// Puts a BGRA picture (pitch bytes a row) at the window's top-left in its
// X11 client area; false when the window is not an X11 window or the
// picture cannot be shown.
bool presentToWindow(SDL_Window* window, const uint8_t* bgra, int width, int height, int pitch);

}  // namespace qvapple
