#pragma once

#include <SDL.h>

// The button a press stands for when the user swapped the face buttons
// (A with B, X with Y); other buttons stay.
inline int swappedFaceButton(int button)
{
    switch (button) {
    case SDL_CONTROLLER_BUTTON_A:
        return SDL_CONTROLLER_BUTTON_B;
    case SDL_CONTROLLER_BUTTON_B:
        return SDL_CONTROLLER_BUTTON_A;
    case SDL_CONTROLLER_BUTTON_X:
        return SDL_CONTROLLER_BUTTON_Y;
    case SDL_CONTROLLER_BUTTON_Y:
        return SDL_CONTROLLER_BUTTON_X;
    default:
        return button;
    }
}
