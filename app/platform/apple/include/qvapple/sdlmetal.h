// SDL's Metal view calls as the stand-in gives them. SDL on this OS exports
// SDL_Metal_CreateView and its siblings (they fail without Cocoa), so the
// stand-in's versions carry names of their own; the renderer reaches them
// through one wrapper that names the Mac calls.
#pragma once

#include <SDL.h>
#include <SDL_metal.h>

class CAMetalLayer;

namespace qvapple {

// A view over the window with a CAMetalLayer of its own; null with an SDL
// error for a null window.
SDL_MetalView metalCreateView(SDL_Window* window);
void metalDestroyView(SDL_MetalView view);
// The view's layer (owned by the view).
void* metalGetLayer(SDL_MetalView view);
// The window's size in pixels.
void metalGetDrawableSize(SDL_Window* window, int* width, int* height);

}  // namespace qvapple
