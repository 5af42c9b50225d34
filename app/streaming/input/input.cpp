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

// The user's own mappings are not applied here yet: only SDL's built-in ones
// make a joystick a game controller.
QString SdlInputHandler::getUnmappedGamepads()
{
    QString names;
    const bool initialized = SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) == 0;
    if (!initialized) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) failed: %s",
                     SDL_GetError());
    }

    const int count = SDL_NumJoysticks();
    for (int i = 0; i < count; i++) {
        if (SDL_IsGameController(i)) {
            continue;
        }
        char guid[33];
        SDL_JoystickGetGUIDString(SDL_JoystickGetDeviceGUID(i), guid, sizeof(guid));
        const char* name = SDL_JoystickNameForIndex(i);
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Unmapped joystick: %s %s", name != nullptr ? name : "<UNKNOWN>",
                    guid);

        SDL_Joystick* joystick = SDL_JoystickOpen(i);
        if (joystick == nullptr) {
            SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Unable to open joystick for query: %s", SDL_GetError());
            continue;
        }
        const int axes = SDL_JoystickNumAxes(joystick);
        const int buttons = SDL_JoystickNumButtons(joystick);
        const int hats = SDL_JoystickNumHats(joystick);
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Number of axes: %d | Number of buttons: %d | Number of hats: %d",
                    axes, buttons, hats);
        if (hats < 2 && buttons >= 8 && axes >= 4 && axes <= 8) {
            SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Joystick likely to be an unmapped game controller");
            if (!names.isEmpty()) {
                names += ", ";
            }
            names += QString::fromUtf8(name != nullptr ? name : "");
        }
        SDL_JoystickClose(joystick);
    }

    if (initialized) {
        SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
    }
    // The query's arrivals are not the stream's.
    SDL_FlushEvents(SDL_JOYDEVICEADDED, SDL_JOYDEVICEREMOVED);
    SDL_FlushEvents(SDL_CONTROLLERDEVICEADDED, SDL_CONTROLLERDEVICEREMAPPED);
    return names;
}
