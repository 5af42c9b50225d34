// The description of an SDL virtual game controller with every standard axis
// and button, shared by the tests, the tours' preloaded pad and the input
// benchmark. The caller adds callbacks and userdata where it needs them.
#pragma once

#include <SDL.h>

inline SDL_VirtualJoystickDesc virtualControllerDesc(const char* name, Uint16 vendor, Uint16 product,
                                                     SDL_JoystickType type = SDL_JOYSTICK_TYPE_GAMECONTROLLER)
{
    SDL_VirtualJoystickDesc desc;
    SDL_zero(desc);
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    desc.type = static_cast<Uint16>(type);
    desc.naxes = SDL_CONTROLLER_AXIS_MAX;
    desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
    desc.vendor_id = vendor;
    desc.product_id = product;
    desc.name = name;
    return desc;
}
