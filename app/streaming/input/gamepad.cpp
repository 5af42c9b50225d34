#include "input.h"

// Gamepads are not forwarded yet: pads are neither opened nor announced, and
// the host's feedback requests are dropped (their memory is still released).

const int SdlInputHandler::k_ButtonMap[] = {
    0x1000,  0x2000,  0x4000,  0x8000,  0x0020,   0x0400,   0x0010,
    0x0040,  0x0080,  0x0100,  0x0200,  0x0001,   0x0002,   0x0004,
    0x0008,  0x200000, 0x010000, 0x020000, 0x040000, 0x080000, 0x100000,
};

SdlInputHandler::GamepadState* SdlInputHandler::findStateForGamepad(SDL_JoystickID)
{
    return nullptr;
}

void SdlInputHandler::sendGamepadState(GamepadState*) {}

Uint32 SdlInputHandler::mouseEmulationTimerCallback(Uint32, void*)
{
    return 0;
}

void SdlInputHandler::handleControllerDeviceEvent(SDL_ControllerDeviceEvent*) {}
void SdlInputHandler::handleJoystickArrivalEvent(SDL_JoyDeviceEvent*) {}
void SdlInputHandler::handleControllerButtonEvent(SDL_ControllerButtonEvent*) {}
void SdlInputHandler::handleControllerAxisEvent(SDL_ControllerAxisEvent*) {}
void SdlInputHandler::handleControllerSensorEvent(SDL_ControllerSensorEvent*) {}
void SdlInputHandler::handleControllerTouchpadEvent(SDL_ControllerTouchpadEvent*) {}
void SdlInputHandler::handleJoystickBatteryEvent(SDL_JoyBatteryEvent*) {}
void SdlInputHandler::rumble(uint16_t, uint16_t, uint16_t) {}
void SdlInputHandler::rumbleTriggers(uint16_t, uint16_t, uint16_t) {}
void SdlInputHandler::setMotionEventState(uint16_t, uint8_t, uint16_t) {}
void SdlInputHandler::setControllerLED(uint16_t, uint8_t, uint8_t, uint8_t) {}

void SdlInputHandler::setAdaptiveTriggers(uint16_t, DualSenseOutputReport* report)
{
    SDL_free(report);
}

int SdlInputHandler::getAttachedGamepadMask()
{
    return 0;
}

QString SdlInputHandler::getUnmappedGamepads()
{
    return QString();
}
