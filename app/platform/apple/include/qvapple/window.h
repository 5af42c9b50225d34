// Where the stand-in's layers show their pictures: the SDL window's X11
// client area, as a Mac would composite a layer into its NSWindow.
#pragma once

#include <cstdint>

struct SDL_Window;

namespace qvapple {

// Copies a BGRA picture (`pitch` bytes per row) to the window's top-left
// corner. The caller sizes it to the window; parts outside are clipped. Any
// thread: the stand-in draws through an X connection of its own. False when
// the window is not an X11 window or its visual is not 24-bit true colour.
bool presentToWindow(SDL_Window* window, const uint8_t* bgra, int width, int height, int pitch);

}  // namespace qvapple
