#pragma once

// Translates the stream window's SDL input events for the host and carries
// the host's gamepad feedback to the local devices.
//
// For now this holds only what the session calls, and sends nothing to the
// host: keyboard, mouse, touch and gamepad input are not forwarded yet, and
// the host's feedback requests are dropped (their memory is still released).

#include "settings/streamingpreferences.h"

#include <QString>

#include <SDL.h>

#include <cstdint>

struct DualSenseOutputReport;

class SdlInputHandler
{
public:
    SdlInputHandler(StreamingPreferences& prefs, int streamWidth, int streamHeight);
    ~SdlInputHandler();

    SdlInputHandler(const SdlInputHandler&) = delete;
    SdlInputHandler& operator=(const SdlInputHandler&) = delete;

    void setWindow(SDL_Window* window);

    void handleKeyEvent(SDL_KeyboardEvent* event);
    void raiseAllKeys();

    void notifyFocusLost();
    void notifyFocusGained();
    void notifyMouseLeave();

    bool isCaptureActive();
    void setCaptureActive(bool active);
    void updateKeyboardGrabState();

    void handleMouseButtonEvent(SDL_MouseButtonEvent* event);
    void handleMouseMotionEvent(SDL_MouseMotionEvent* event);
    void handleMouseWheelEvent(SDL_MouseWheelEvent* event);
    void updatePointerRegionLock();
    void handleTouchFingerEvent(SDL_TouchFingerEvent* event);

    void handleControllerDeviceEvent(SDL_ControllerDeviceEvent* event);
    void handleJoystickArrivalEvent(SDL_JoyDeviceEvent* event);
    void handleControllerButtonEvent(SDL_ControllerButtonEvent* event);
    void handleControllerAxisEvent(SDL_ControllerAxisEvent* event);
    void handleControllerSensorEvent(SDL_ControllerSensorEvent* event);
    void handleControllerTouchpadEvent(SDL_ControllerTouchpadEvent* event);
    void handleJoystickBatteryEvent(SDL_JoyBatteryEvent* event);

    void rumble(uint16_t controllerNumber, uint16_t lowFreqMotor, uint16_t highFreqMotor);
    void rumbleTriggers(uint16_t controllerNumber, uint16_t leftTrigger, uint16_t rightTrigger);
    void setMotionEventState(uint16_t controllerNumber, uint8_t motionType, uint16_t reportRateHz);
    void setControllerLED(uint16_t controllerNumber, uint8_t r, uint8_t g, uint8_t b);
    // Takes ownership of the report (allocated with SDL_malloc).
    void setAdaptiveTriggers(uint16_t controllerNumber, DualSenseOutputReport* report);

    int getAttachedGamepadMask();

    // Names of attached joysticks that look like gamepads SDL has no mapping
    // for (", " between them; empty when none). Usable without a stream.
    static QString getUnmappedGamepads();

private:
    SDL_Window* m_Window = nullptr;
};
