#include "input.h"

// Nothing reaches the host from here yet; see the header.

SdlInputHandler::SdlInputHandler(StreamingPreferences&, int, int) {}

SdlInputHandler::~SdlInputHandler() = default;

void SdlInputHandler::setWindow(SDL_Window* window)
{
    m_Window = window;
}

void SdlInputHandler::handleKeyEvent(SDL_KeyboardEvent*) {}
void SdlInputHandler::raiseAllKeys() {}
void SdlInputHandler::notifyFocusLost() {}
void SdlInputHandler::notifyFocusGained() {}
void SdlInputHandler::notifyMouseLeave() {}

bool SdlInputHandler::isCaptureActive()
{
    return false;
}

void SdlInputHandler::setCaptureActive(bool) {}
void SdlInputHandler::updateKeyboardGrabState() {}
void SdlInputHandler::handleMouseButtonEvent(SDL_MouseButtonEvent*) {}
void SdlInputHandler::handleMouseMotionEvent(SDL_MouseMotionEvent*) {}
void SdlInputHandler::handleMouseWheelEvent(SDL_MouseWheelEvent*) {}
void SdlInputHandler::updatePointerRegionLock() {}
void SdlInputHandler::handleTouchFingerEvent(SDL_TouchFingerEvent*) {}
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
