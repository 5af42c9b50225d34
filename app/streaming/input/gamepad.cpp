// Gamepads: SDL game controllers in 16 slots, announced to the host and sent
// as whole states; what the host sends back (rumble, LED, sensor rates,
// adaptive triggers); a gamepad as a mouse; the gamepad quit and statistics
// combinations.

#include "input.h"
#include "streaming/input/facebuttons.h"

#include "settings/mappingmanager.h"
#include "streaming/session.h"

#include <Quorvalen.h>

#include <QByteArray>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

// Indexed by SDL game-controller button.
const int SdlInputHandler::k_ButtonMap[] = {
    GAMEPAD_BUTTON_A,
    GAMEPAD_BUTTON_B,
    GAMEPAD_BUTTON_X,
    GAMEPAD_BUTTON_Y,
    GAMEPAD_BUTTON_BACK,
    GAMEPAD_BUTTON_GUIDE,
    GAMEPAD_BUTTON_START,
    GAMEPAD_BUTTON_LEFT_STICK,
    GAMEPAD_BUTTON_RIGHT_STICK,
    GAMEPAD_BUTTON_LEFT_SHOULDER,
    GAMEPAD_BUTTON_RIGHT_SHOULDER,
    GAMEPAD_BUTTON_DPAD_UP,
    GAMEPAD_BUTTON_DPAD_DOWN,
    GAMEPAD_BUTTON_DPAD_LEFT,
    GAMEPAD_BUTTON_DPAD_RIGHT,
    GAMEPAD_BUTTON_MISC,
    GAMEPAD_BUTTON_PADDLE1,
    GAMEPAD_BUTTON_PADDLE2,
    GAMEPAD_BUTTON_PADDLE3,
    GAMEPAD_BUTTON_PADDLE4,
    GAMEPAD_BUTTON_TOUCHPAD,
};

namespace {

// Slot numbers double as bit positions in gamepadMask when pads are reported separately, so the
// slots, the mask and the check on numbers coming from the host all rest on this one limit.
constexpr int kMaxGamepads = 16;
// This and the statistics combination are compared with == against the whole button state, so one
// extra button defeats the match. Both contain Back and the two shoulders: Start added to them
// quits, X added toggles the statistics, and all five together do neither.
constexpr int kQuitCombo = GAMEPAD_BUTTON_BACK | GAMEPAD_BUTTON_START | GAMEPAD_BUTTON_LEFT_SHOULDER |
                           GAMEPAD_BUTTON_RIGHT_SHOULDER;
constexpr int kStatsCombo = GAMEPAD_BUTTON_BACK | GAMEPAD_BUTTON_LEFT_SHOULDER | GAMEPAD_BUTTON_RIGHT_SHOULDER |
                            GAMEPAD_BUTTON_X;
// Replaced by the misc button in sendGamepadState on pads that need it; here too no other button
// of the pad may be down.
constexpr int kMiscEmulationCombo = GAMEPAD_BUTTON_BACK | GAMEPAD_BUTTON_GUIDE;
// Measured when Start is released. A press of exactly 750 ms is still an ordinary one, 751 ms
// switches the mouse mode.
constexpr Uint32 kMouseEmulationLongPressMs = 750;
// The distances computed in mouseEmulationTimerCallback are per tick, about 20 a second at 50 ms,
// so changing this value changes the pointer's speed and not only its smoothness.
constexpr Uint32 kMouseEmulationIntervalMs = 50;
// SDL wants a length for each rumble effect. The next call from the host replaces the running
// effect, and zero strengths stop it; if no further call comes, the motors stop by themselves
// after 30 seconds.
constexpr Uint32 kFeedbackDurationMs = 30000;
constexpr float kRadiansToDegrees = 57.29578f;
constexpr int kAdaptiveTriggerReportSize = 47;

// Groups SDL's types into the families the host distinguishes. The result matters locally as well:
// only pads that come out as PlayStation can get the emulated misc button. A type that is not
// listed is reported as unknown.
uint8_t protocolControllerType(SDL_GameControllerType type)
{
    switch (type) {
    case SDL_CONTROLLER_TYPE_XBOX360:
    case SDL_CONTROLLER_TYPE_XBOXONE:
        return CONTROLLER_TYPE_XBOX;
    case SDL_CONTROLLER_TYPE_PS3:
    case SDL_CONTROLLER_TYPE_PS4:
    case SDL_CONTROLLER_TYPE_PS5:
        return CONTROLLER_TYPE_PLAYSTATION;
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_PRO:
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_LEFT:
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_RIGHT:
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_PAIR:
        return CONTROLLER_TYPE_NINTENDO;
    default:
        return CONTROLLER_TYPE_UNKNOWN;
    }
}

// False for levels the host is never told about.
bool batteryFor(SDL_JoystickPowerLevel level, uint8_t& state, uint8_t& percentage)
{
    // SDL gives coarse levels, so each one becomes a fixed percentage; a wired pad has no level
    // and is reported as charging with an unknown percentage. Both outputs are written whenever
    // the result is true and left untouched when it is false, so callers must test the result
    // before they read them.
    switch (level) {
    case SDL_JOYSTICK_POWER_UNKNOWN:
        state = BATTERY_UNKNOWN;
        percentage = BATTERY_PERCENT_UNKNOWN;
        return true;
    case SDL_JOYSTICK_POWER_EMPTY:
        state = BATTERY_DISCHARGING;
        percentage = 5;
        return true;
    case SDL_JOYSTICK_POWER_LOW:
        state = BATTERY_DISCHARGING;
        percentage = 20;
        return true;
    case SDL_JOYSTICK_POWER_MEDIUM:
        state = BATTERY_DISCHARGING;
        percentage = 50;
        return true;
    case SDL_JOYSTICK_POWER_FULL:
        state = BATTERY_DISCHARGING;
        percentage = 90;
        return true;
    case SDL_JOYSTICK_POWER_WIRED:
        state = BATTERY_CHARGING;
        percentage = BATTERY_PERCENT_UNKNOWN;
        return true;
    default:
        return false;
    }
}

QString guidString(SDL_Joystick* joystick)
{
    // A GUID is written as 32 hexadecimal digits; the 33rd character holds the terminating null.
    char guid[33];
    SDL_JoystickGetGUIDString(SDL_JoystickGetGUID(joystick), guid, sizeof(guid));
    return QString::fromLatin1(guid);
}

// The host's report rate as a period that fits the 8-bit field: rates below
// 4 Hz would need more than 255 ms, so they get the longest period there is.
uint8_t reportPeriodMs(uint16_t reportRateHz)
{
    // Must come before the division. Zero means no reports, and handleControllerSensorEvent reads
    // a period of 0 the same way. Otherwise 200 Hz gives 1000 / 200 = 5 ms, while 3 Hz gives 333,
    // which is held to 255 because the cast alone would turn it into 77.
    if (reportRateHz == 0) {
        return 0;
    }
    return static_cast<uint8_t>(std::min(1000 / static_cast<int>(reportRateHz), 255));
}

void notifyMouseEmulation(bool enabled)
{
    // There may be no active session, and then there is nobody to tell. The reference is held in a
    // local until the call has returned.
    Session::ActiveRef session = Session::active();
    if (session) {
        session->notifyMouseEmulationMode(enabled);
    }
}

// The larger magnitude in int: a stick value may be -32768.
int magnitude(int16_t value)
{
    return std::abs(static_cast<int>(value));
}

} // namespace

// Finds the slot for the instance id an SDL event carries. A null result is an ordinary case: a
// pad that was ignored or found no free slot has no state, and the event handlers drop its events.
// The pointer leads into gamepadStates, so it means this pad only until its removal resets the
// slot.
SdlInputHandler::GamepadState* SdlInputHandler::findStateForGamepad(SDL_JoystickID id)
{
    // Free slots hold instance id 0, which is also a real first controller's.
    for (GamepadState& state : gamepadStates) {
        if (state.controller != nullptr && state.instanceId == id) {
            return &state;
        }
    }
    return nullptr;
}

// Sends the pad's complete state, not the change. The misc button is settled first, then the other
// pads are merged in if they share one number. Merging works on local copies, so the stored
// buttons and axes stay those of this pad alone and the next call starts from them again.
void SdlInputHandler::sendGamepadState(GamepadState* state)
{
    int buttons = state->buttons;
    if (state->miscButtonEmulation) {
        // Tested on this pad's own buttons before any merging, so another pad can neither complete
        // nor spoil the combination. The misc button takes the place of Back and Guide, so this
        // pad does not report those two while both are held.
        if (buttons == kMiscEmulationCombo) {
            buttons = GAMEPAD_BUTTON_MISC;
            state->miscButtonEmulated = true;
        }
        else if (state->miscButtonEmulated) {
            buttons &= ~GAMEPAD_BUTTON_MISC;
            state->miscButtonEmulated = false;
        }
    }

    uint8_t leftTrigger = state->leftTrigger;
    uint8_t rightTrigger = state->rightTrigger;
    int16_t leftStickX = state->leftStickX;
    int16_t leftStickY = state->leftStickY;
    int16_t rightStickX = state->rightStickX;
    int16_t rightStickY = state->rightStickY;

    // Every pad acts as one: merge all of them.
    if (!multiController) {
        for (const GamepadState& other : gamepadStates) {
            // This pad is already in the local copies, and a free slot has no input to add.
            if (&other == state || other.controller == nullptr || other.index != state->index) {
                continue;
            }
            // A button counts as down while any of the pads holds it, and the stronger trigger
            // pull wins. Without this, an idle pad that sends its state would release what another
            // pad is holding.
            buttons |= other.buttons;
            leftTrigger = std::max(leftTrigger, other.leftTrigger);
            rightTrigger = std::max(rightTrigger, other.rightTrigger);
            // Both axes are taken over together, so the result is a position one stick really has.
            // With (100, 0) here and (0, 200) on the other pad the host gets (0, 200), not a mixed
            // (100, 200).
            if (magnitude(other.leftStickX) > magnitude(leftStickX) ||
                magnitude(other.leftStickY) > magnitude(leftStickY)) {
                leftStickX = other.leftStickX;
                leftStickY = other.leftStickY;
            }
            if (magnitude(other.rightStickX) > magnitude(rightStickX) ||
                magnitude(other.rightStickY) > magnitude(rightStickY)) {
                rightStickX = other.rightStickX;
                rightStickY = other.rightStickY;
            }
        }
    }

    CsSendMultiControllerEvent(state->index, static_cast<short>(gamepadMask), buttons, leftTrigger, rightTrigger,
                               leftStickX, leftStickY, rightStickX, rightStickY);
}

// Timer work, run under the timer-work lock, so the sticks it reads are
// never half written.
Uint32 SdlInputHandler::mouseEmulationTimerCallback(Uint32 interval, void* param)
{
    // The slot passed to addTimer in handleControllerButtonEvent. It stays valid because the timer
    // is removed before the slot is reset and before the handler goes away.
    auto* state = static_cast<GamepadState*>(param);

    int16_t x;
    int16_t y;
    // Only one stick steers at a time, the one with the larger sum of magnitudes. On a tie the
    // right stick is used.
    if (magnitude(state->leftStickX) + magnitude(state->leftStickY) >
        magnitude(state->rightStickX) + magnitude(state->rightStickY)) {
        x = state->leftStickX;
        y = state->leftStickY;
    }
    else {
        x = state->rightStickX;
        y = state->rightStickY;
    }

    // The cube gives fine control near the centre and speed at the edge: 16383 is half, times 4 is
    // 2, cubed 8, while full deflection gives about 64. The dead zone then takes 2 off these,
    // leaving 6 and 62. y is negated because the stored sticks have up as positive and the
    // pointer's y grows downwards.
    float dx = static_cast<float>(std::pow(x / 32766.0 * 4, 3));
    float dy = static_cast<float>(std::pow(-y / 32766.0 * 4, 3));

    // Dead zone; negative values move farther out too.
    dx = std::fabs(dx) > 2 ? dx - 2 : 0;
    dy = std::fabs(dy) > 2 ? dy - 2 : 0;

    if (dx != 0 || dy != 0) {
        CsSendMouseMoveEvent(static_cast<short>(dx), static_cast<short>(dy));
    }
    // The same interval again keeps the timer going; 0 would make timerTrampoline drop it.
    return interval;
}

// An added pad is opened, put in a slot and described to the host; a removed one is reported as
// gone and its slot is freed. The field which changes its meaning between the two: a device index
// on arrival, an instance id on removal. While adding, a return after the open has succeeded must
// close the controller again.
void SdlInputHandler::handleControllerDeviceEvent(SDL_ControllerDeviceEvent* event)
{
    if (event->type == SDL_CONTROLLERDEVICEADDED) {
        SDL_GameController* controller = SDL_GameControllerOpen(event->which);
        if (controller == nullptr) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Failed to open gamepad: %s", SDL_GetError());
            return;
        }

        for (const GamepadState& state : gamepadStates) {
            // SDL counts opens and returns the same pointer for a pad that is already open.
            // Comparing pointers therefore finds the duplicate, and the close below takes back
            // only the extra open.
            if (state.controller == controller) {
                SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Received duplicate add event for controller index: %d",
                            event->which);
                SDL_GameControllerClose(controller);
                return;
            }
        }

        int slot = -1;
        // The lowest free slot comes first, which fits the mask getAttachedGamepadMask works out
        // in advance: consecutive bits starting at 0.
        for (int i = 0; i < kMaxGamepads; i++) {
            if (gamepadStates[i].controller == nullptr) {
                slot = i;
                break;
            }
        }
        if (slot < 0) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "No open gamepad slots found!");
            SDL_GameControllerClose(controller);
            return;
        }

        SDL_Joystick* joystick = SDL_GameControllerGetJoystick(controller);
        const QString guid = guidString(joystick);
        // The slot has not been written yet, so closing the controller is all there is to undo.
        // getAttachedGamepadMask applies the same test to the same list; the two must agree, or
        // the first mask would count pads that never arrive.
        if (ignoreDeviceGuids.contains(guid, Qt::CaseInsensitive)) {
            SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Skipping ignored device with GUID: %s", qPrintable(guid));
            SDL_GameControllerClose(controller);
            return;
        }

        GamepadState* state = &gamepadStates[slot];
        // The slot is the local place, the index is the number the host knows the pad by. They are
        // equal when pads are reported separately; otherwise all pads carry index 0 and several
        // slots share it.
        if (multiController) {
            state->index = static_cast<int16_t>(slot);
            SDL_GameControllerSetPlayerIndex(controller, slot);
        }
        else {
            state->index = 0;
        }
        // A non-null controller is what marks the slot as taken, and with the instance id below it
        // lets findStateForGamepad match the pad's later events.
        state->controller = controller;
        state->instanceId = SDL_JoystickInstanceID(joystick);

        const bool hasRumble = SDL_GameControllerHasRumble(controller);
        const bool hasTriggerRumble = SDL_GameControllerHasRumbleTriggers(controller);
        // SDL allocates this string for the caller, hence the SDL_free after logging. The name
        // belongs to SDL and must not be freed.
        char* mapping = SDL_GameControllerMapping(controller);
        const char* name = SDL_GameControllerName(controller);
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION,
                    "Gamepad %d (player %d) is: %s (VID/PID: 0x%.4x/0x%.4x) (haptic capabilities: 0x%x) "
                    "(mapping: %s -> %s)",
                    slot, state->index, name != nullptr ? name : "<null>", SDL_GameControllerGetVendor(controller),
                    SDL_GameControllerGetProduct(controller),
                    (hasRumble ? 1u << 16 : 0u) | (hasTriggerRumble ? 1u << 18 : 0u), qPrintable(guid),
                    mapping != nullptr ? mapping : "<null>");
        SDL_free(mapping);

        // Done before the arrival event so that the mask sent with it already includes the new
        // pad; index 2 adds 1 << 2 = 4. With a single shared number the mask is left at 1, since
        // bit 0 stands for all pads together.
        if (multiController) {
            gamepadMask |= 1 << state->index;
        }

        uint32_t supportedButtons = 0;
        // The SDL button number is the index into k_ButtonMap, so the table needs an entry for
        // each value below SDL_CONTROLLER_BUTTON_MAX, in SDL's order.
        for (int button = 0; button < SDL_CONTROLLER_BUTTON_MAX; button++) {
            if (SDL_GameControllerHasButton(controller, static_cast<SDL_GameControllerButton>(button))) {
                supportedButtons |= static_cast<uint32_t>(k_ButtonMap[button]);
            }
        }

        // Claimed for all pads, whatever SDL knows now: a level can still come later through
        // handleJoystickBatteryEvent.
        uint16_t capabilities = CONTROLLER_CAP_BATTERY_STATE;
        // A trigger bound to an axis has a range of values, one bound to a button is just up or
        // down. One analog trigger is enough to set the flag.
        if (SDL_GameControllerGetBindForAxis(controller, SDL_CONTROLLER_AXIS_TRIGGERLEFT).bindType ==
                SDL_CONTROLLER_BINDTYPE_AXIS ||
            SDL_GameControllerGetBindForAxis(controller, SDL_CONTROLLER_AXIS_TRIGGERRIGHT).bindType ==
                SDL_CONTROLLER_BINDTYPE_AXIS) {
            capabilities |= CONTROLLER_CAP_ANALOG_TRIGGERS;
        }
        if (hasRumble) {
            capabilities |= CONTROLLER_CAP_RUMBLE;
        }
        if (hasTriggerRumble) {
            capabilities |= CONTROLLER_CAP_TRIGGER_RUMBLE;
        }
        const int touchpads = SDL_GameControllerGetNumTouchpads(controller);
        if (touchpads >= 1) {
            capabilities |= CONTROLLER_CAP_TOUCHPAD;
        }
        // Not an else: a pad with two touchpads carries both flags.
        if (touchpads >= 2) {
            capabilities |= CONTROLLER_CAP_MULTIPLE_TOUCHPADS;
        }
        if (SDL_GameControllerHasSensor(controller, SDL_SENSOR_ACCEL)) {
            capabilities |= CONTROLLER_CAP_ACCELEROMETER;
        }
        if (SDL_GameControllerHasSensor(controller, SDL_SENSOR_GYRO)) {
            capabilities |= CONTROLLER_CAP_GYROSCOPE;
        }
        if (SDL_GameControllerHasLED(controller)) {
            capabilities |= CONTROLLER_CAP_RGB_LED;
        }

        const uint8_t type = protocolControllerType(SDL_GameControllerGetType(controller));
        // Needed where a PlayStation pad's mapping binds nothing to the touchpad button.
        // sendGamepadState then watches for Back with Guide.
        state->miscButtonEmulation =
            type == CONTROLLER_TYPE_PLAYSTATION &&
            SDL_GameControllerGetBindForButton(controller, SDL_CONTROLLER_BUTTON_TOUCHPAD).bindType ==
                SDL_CONTROLLER_BINDTYPE_NONE;

        // Goes out before the battery event and any input, because those name the pad by the index
        // the host learns here.
        CsSendControllerArrivalEvent(static_cast<uint8_t>(state->index), static_cast<uint16_t>(gamepadMask), type,
                                     supportedButtons, capabilities);

        uint8_t batteryState;
        uint8_t batteryPercentage;
        const SDL_JoystickPowerLevel level = SDL_JoystickCurrentPowerLevel(joystick);
        // An unknown level is left out on arrival although batteryFor accepts it. A later change
        // to unknown does reach the host, through handleJoystickBatteryEvent.
        if (level != SDL_JOYSTICK_POWER_UNKNOWN && batteryFor(level, batteryState, batteryPercentage)) {
            CsSendControllerBatteryEvent(static_cast<uint8_t>(state->index), batteryState, batteryPercentage);
        }
    }
    else if (event->type == SDL_CONTROLLERDEVICEREMOVED) {
        GamepadState* state = findStateForGamepad(event->which);
        if (state == nullptr) {
            return;
        }

        // The timer's work holds a pointer to this slot, so it must have ended before the slot is
        // reset. removeTimer waits for work that is running and sets the ticket to 0.
        if (state->mouseEmulationTimer != 0) {
            notifyMouseEmulation(false);
            removeTimer(state->mouseEmulationTimer);
        }

        SDL_GameControllerClose(state->controller);

        if (multiController) {
            gamepadMask &= ~(1 << state->index);
        }

        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Gamepad %d is gone", state->index);
        // An all-zero state, so no button stays down at the host. With separate numbers the
        // cleared mask bit also says that the pad has left; with a shared number the bit stays set
        // and this only releases.
        CsSendMultiControllerEvent(state->index, static_cast<short>(gamepadMask), 0, 0, 0, 0, 0, 0, 0);

        // removeTimer takes this same lock, which is not recursive, so it has to be called above
        // and not from here on. Going back to the default state frees the slot and drops the old
        // pad's buttons and report periods.
        auto lock = lockTimerWork();
        *state = GamepadState{};
    }
}

// Only writes to the log, for a joystick that SDL has no controller mapping for. Mapped devices
// leave at once, since handleControllerDeviceEvent deals with them.
void SdlInputHandler::handleJoystickArrivalEvent(SDL_JoyDeviceEvent* event)
{
    if (SDL_IsGameController(event->which)) {
        return;
    }

    char guid[33];
    SDL_JoystickGetGUIDString(SDL_JoystickGetDeviceGUID(event->which), guid, sizeof(guid));
    const char* name = SDL_JoystickNameForIndex(event->which);
    SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Joystick discovered with no mapping: %s %s",
                name != nullptr ? name : "<UNKNOWN>", guid);

    // SDL tells the numbers of axes, buttons and hats only for an open joystick, so it is opened
    // for the query and closed again.
    SDL_Joystick* joystick = SDL_JoystickOpen(event->which);
    if (joystick == nullptr) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Unable to open joystick for query: %s", SDL_GetError());
        return;
    }
    SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Number of axes: %d | Number of buttons: %d | Number of hats: %d",
                SDL_JoystickNumAxes(joystick), SDL_JoystickNumButtons(joystick), SDL_JoystickNumHats(joystick));
    SDL_JoystickClose(joystick);
}

// Updates the stored buttons first, then acts on them. The combinations are tested after each
// press and release, in mouse mode too; the gamepad state goes out at the end only if no mouse
// timer is running.
void SdlInputHandler::handleControllerButtonEvent(SDL_ControllerButtonEvent* event)
{
    // Keeps button numbers this SDL does not define from indexing past the end of k_ButtonMap.
    if (event->button >= SDL_CONTROLLER_BUTTON_MAX) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "No mapping for gamepad button: %u", event->button);
        return;
    }

    GamepadState* state = findStateForGamepad(event->which);
    if (state == nullptr) {
        return;
    }

    int button = event->button;
    // Swapped once, ahead of everything else, so the host, the mouse clicks and the combinations
    // agree. With the swap on, SDL's Y button is the one that completes the statistics
    // combination.
    if (swapFaceButtons) {
        button = swappedFaceButton(button);
    }

    // Read once, so the whole event is handled in the mode it began in, even if releasing Start
    // changes the mode. The test at the end of the method looks at the ticket itself and so sees
    // the new mode.
    const bool mouseEmulation = state->mouseEmulationTimer != 0;
    if (event->state == SDL_PRESSED) {
        state->buttons |= k_ButtonMap[button];

        if (button == SDL_CONTROLLER_BUTTON_START) {
            state->lastStartDownTime = SDL_GetTicks();
        }
        else if (mouseEmulation) {
            switch (button) {
            case SDL_CONTROLLER_BUTTON_A:
                CsSendMouseButtonEvent(MOUSE_PRESS, MOUSE_BUTTON_LEFT);
                break;
            case SDL_CONTROLLER_BUTTON_B:
                CsSendMouseButtonEvent(MOUSE_PRESS, MOUSE_BUTTON_RIGHT);
                break;
            case SDL_CONTROLLER_BUTTON_X:
                CsSendMouseButtonEvent(MOUSE_PRESS, MOUSE_BUTTON_MIDDLE);
                break;
            case SDL_CONTROLLER_BUTTON_LEFTSHOULDER:
                CsSendMouseButtonEvent(MOUSE_PRESS, MOUSE_BUTTON_X1);
                break;
            case SDL_CONTROLLER_BUTTON_RIGHTSHOULDER:
                CsSendMouseButtonEvent(MOUSE_PRESS, MOUSE_BUTTON_X2);
                break;
            // A scroll step is complete with the press, which is why the release branch has no
            // cases for the directions.
            case SDL_CONTROLLER_BUTTON_DPAD_UP:
                CsSendScrollEvent(1);
                break;
            case SDL_CONTROLLER_BUTTON_DPAD_DOWN:
                CsSendScrollEvent(-1);
                break;
            case SDL_CONTROLLER_BUTTON_DPAD_LEFT:
                CsSendHScrollEvent(-1);
                break;
            case SDL_CONTROLLER_BUTTON_DPAD_RIGHT:
                CsSendHScrollEvent(1);
                break;
            default:
                break;
            }
        }
    }
    else {
        state->buttons &= ~k_ButtonMap[button];

        if (button == SDL_CONTROLLER_BUTTON_START) {
            // Both values are unsigned, so the difference is right even when the tick counter
            // wrapped around between press and release.
            if (SDL_GetTicks() - state->lastStartDownTime > kMouseEmulationLongPressMs) {
                if (mouseEmulation) {
                    // This sets the ticket to 0, so the test at the end of the method sends the
                    // gamepad state for this very event and the host has the pad back.
                    removeTimer(state->mouseEmulationTimer);
                    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Mouse emulation deactivated");
                    notifyMouseEmulation(false);
                }
                else if (gamepadMouse) {
                    // The host sees every button up before the pad turns into a mouse.
                    sendGamepadState(state);
                    // The slot itself is the timer's argument, so each tick reads the sticks as
                    // they are at that moment. A non-zero ticket is also what marks the mouse mode
                    // everywhere else.
                    state->mouseEmulationTimer =
                        addTimer(kMouseEmulationIntervalMs, SdlInputHandler::mouseEmulationTimerCallback, state);
                    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Mouse emulation active");
                    notifyMouseEmulation(true);
                }
            }
        }
        else if (mouseEmulation) {
            switch (button) {
            case SDL_CONTROLLER_BUTTON_A:
                CsSendMouseButtonEvent(MOUSE_RELEASE, MOUSE_BUTTON_LEFT);
                break;
            case SDL_CONTROLLER_BUTTON_B:
                CsSendMouseButtonEvent(MOUSE_RELEASE, MOUSE_BUTTON_RIGHT);
                break;
            case SDL_CONTROLLER_BUTTON_X:
                CsSendMouseButtonEvent(MOUSE_RELEASE, MOUSE_BUTTON_MIDDLE);
                break;
            case SDL_CONTROLLER_BUTTON_LEFTSHOULDER:
                CsSendMouseButtonEvent(MOUSE_RELEASE, MOUSE_BUTTON_X1);
                break;
            case SDL_CONTROLLER_BUTTON_RIGHTSHOULDER:
                CsSendMouseButtonEvent(MOUSE_RELEASE, MOUSE_BUTTON_X2);
                break;
            default:
                break;
            }
        }
    }

    if (state->buttons == kQuitCombo) {
        const char* noQuit = getenv("NO_GAMEPAD_QUIT");
        // Only the exact value 1 switches the combination off; its buttons then go to the host
        // like others.
        if (noQuit == nullptr || strcmp(noQuit, "1") != 0) {
            SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Detected quit gamepad button combo");
            SDL_Event quit;
            SDL_zero(quit);
            quit.type = SDL_QUIT;
            quit.quit.timestamp = SDL_GetTicks();
            SDL_PushEvent(&quit);
            // The buttons of a combination are normally pressed one after another, so the host has
            // already seen some of them go down. The zero state releases them there, while the
            // stored buttons keep following the real pad.
            CsSendMultiControllerEvent(state->index, static_cast<short>(gamepadMask), 0, 0, 0, 0, 0, 0, 0);
            return;
        }
    }

    if (state->buttons == kStatsCombo) {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Detected stats toggle gamepad combo");
        Session::ActiveRef session = Session::active();
        if (session) {
            Overlay::OverlayManager& overlays = session->getOverlayManager();
            overlays.setOverlayState(Overlay::OverlayPerformanceStats,
                                     !overlays.isOverlayEnabled(Overlay::OverlayPerformanceStats));
        }
        // Sent for the same reason as with the quit combination: the buttons pressed on the way
        // must not stay down at the host.
        CsSendMultiControllerEvent(state->index, static_cast<short>(gamepadMask), 0, 0, 0, 0, 0, 0, 0);
        return;
    }

    if (state->mouseEmulationTimer == 0) {
        sendGamepadState(state);
    }
}

// Stores the new value and takes along motion of the same pad that is already queued, so three
// waiting axis events lead to one state sent instead of three. Sending comes after the lock is
// released, since the lock holds up the work of all timers.
void SdlInputHandler::handleControllerAxisEvent(SDL_ControllerAxisEvent* event)
{
    GamepadState* state = findStateForGamepad(event->which);
    if (state == nullptr) {
        return;
    }

    const SDL_JoystickID which = event->which;
    SDL_ControllerAxisEvent current = *event;
    {
        // The mouse-emulation work reads the sticks.
        auto lock = lockTimerWork();
        for (;;) {
            const int16_t value = current.value;
            switch (current.axis) {
            case SDL_CONTROLLER_AXIS_LEFTX:
                state->leftStickX = value;
                break;
            case SDL_CONTROLLER_AXIS_LEFTY:
                // Up is positive for the host; -32768 has no positive twin.
                state->leftStickY = static_cast<int16_t>(-std::max<int>(value, -32767));
                break;
            case SDL_CONTROLLER_AXIS_RIGHTX:
                state->rightStickX = value;
                break;
            case SDL_CONTROLLER_AXIS_RIGHTY:
                state->rightStickY = static_cast<int16_t>(-std::max<int>(value, -32767));
                break;
            case SDL_CONTROLLER_AXIS_TRIGGERLEFT:
                // The negative half counts as not pulled. The product is formed in int because
                // 32767 * 255 does not fit 16 bits; 16384 gives 127 and 32767 gives 255.
                state->leftTrigger = static_cast<uint8_t>(std::max<int>(value, 0) * 255 / 32767);
                break;
            case SDL_CONTROLLER_AXIS_TRIGGERRIGHT:
                state->rightTrigger = static_cast<uint8_t>(std::max<int>(value, 0) * 255 / 32767);
                break;
            default:
                SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Unhandled controller axis: %d", current.axis);
                return;
            }

            // Fold in further motion of this pad only while it is at the head
            // of the queue: motion queued behind a button belongs after it.
            SDL_Event next;
            // The first call looks at the head of the queue whatever its type, the last one
            // removes the first axis motion, which is then that same event. Neither pumps new
            // input, so the loop ends once the queued motion is used up.
            if (SDL_PeepEvents(&next, 1, SDL_PEEKEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) != 1 ||
                next.type != SDL_CONTROLLERAXISMOTION || next.caxis.which != which ||
                SDL_PeepEvents(&next, 1, SDL_GETEVENT, SDL_CONTROLLERAXISMOTION, SDL_CONTROLLERAXISMOTION) != 1) {
                break;
            }
            current = next.caxis;
        }
    }

    if (state->mouseEmulationTimer == 0) {
        sendGamepadState(state);
    }
}

// Forwards a sample only if the host asked for this sensor, the period has passed and the values
// differ. The switch points the locals at the gyroscope's or the accelerometer's own records, so
// neither sensor's timing affects the other.
void SdlInputHandler::handleControllerSensorEvent(SDL_ControllerSensorEvent* event)
{
    GamepadState* state = findStateForGamepad(event->which);
    if (state == nullptr) {
        return;
    }

    uint8_t period;
    float* lastData;
    uint32_t* lastTime;
    uint8_t motionType;
    float scale;
    switch (event->sensor) {
    case SDL_SENSOR_GYRO:
        period = state->gyroReportPeriodMs;
        lastData = state->lastGyroEventData;
        lastTime = &state->lastGyroEventTime;
        motionType = MOTION_GYROSCOPE;
        // SDL measures rotation in radians per second and the factor makes degrees of it: 1.5708
        // becomes about 90. Acceleration is passed on unscaled.
        scale = kRadiansToDegrees;
        break;
    case SDL_SENSOR_ACCEL:
        period = state->accelReportPeriodMs;
        lastData = state->lastAccelEventData;
        lastTime = &state->lastAccelEventTime;
        motionType = MOTION_ACCELEROMETER;
        scale = 1.0f;
        break;
    default:
        return;
    }

    // The signed difference stays right when the timestamps wrap. With the last sample at 1000 and
    // a period of 5, an event at 1003 leaves 2 and is dropped, while one at 1005 leaves 0 and
    // passes.
    if (period == 0 || static_cast<int32_t>(*lastTime + period - event->timestamp) > 0 ||
        memcmp(lastData, event->data, sizeof(float) * 3) == 0) {
        return;
    }

    // Recorded only for samples that are sent, so a dropped one does not push the next report
    // further back.
    memcpy(lastData, event->data, sizeof(float) * 3);
    *lastTime = event->timestamp;
    CsSendControllerMotionEvent(static_cast<uint8_t>(state->index), motionType, event->data[0] * scale,
                                event->data[1] * scale, event->data[2] * scale);
}

void SdlInputHandler::handleControllerTouchpadEvent(SDL_ControllerTouchpadEvent* event)
{
    GamepadState* state = findStateForGamepad(event->which);
    if (state == nullptr) {
        return;
    }

    uint8_t type;
    switch (event->type) {
    case SDL_CONTROLLERTOUCHPADDOWN:
        type = TOUCH_DOWN;
        break;
    case SDL_CONTROLLERTOUCHPADMOTION:
        type = TOUCH_MOVE;
        break;
    case SDL_CONTROLLERTOUCHPADUP:
        type = TOUCH_UP;
        break;
    default:
        return;
    }

    CsSendControllerTouchEvent2(static_cast<uint8_t>(state->index), type, static_cast<uint8_t>(event->touchpad),
                                static_cast<uint32_t>(event->finger), event->x, event->y, event->pressure);
}

void SdlInputHandler::handleJoystickBatteryEvent(SDL_JoyBatteryEvent* event)
{
    GamepadState* state = findStateForGamepad(event->which);
    if (state == nullptr) {
        return;
    }

    uint8_t batteryState;
    uint8_t batteryPercentage;
    if (batteryFor(event->level, batteryState, batteryPercentage)) {
        CsSendControllerBatteryEvent(static_cast<uint8_t>(state->index), batteryState, batteryPercentage);
    }
}

// The host addresses pads by the number it was told at arrival, which is not
// the slot when every pad reports as controller 0: feedback goes to each pad
// of that number.
template <typename States, typename Action>
static void forEachPadOfNumber(States& states, uint16_t controllerNumber, Action action)
{
    // Pads are numbered 0 to 15, so a larger number from the host names none of them.
    if (controllerNumber >= kMaxGamepads) {
        return;
    }
    for (auto& state : states) {
        if (state.controller != nullptr && state.index == controllerNumber) {
            action(state);
        }
    }
}

void SdlInputHandler::rumble(uint16_t controllerNumber, uint16_t lowFreqMotor, uint16_t highFreqMotor)
{
    forEachPadOfNumber(gamepadStates, controllerNumber, [&](auto& state) {
        SDL_GameControllerRumble(state.controller, lowFreqMotor, highFreqMotor, kFeedbackDurationMs);
    });
}

void SdlInputHandler::rumbleTriggers(uint16_t controllerNumber, uint16_t leftTrigger, uint16_t rightTrigger)
{
    forEachPadOfNumber(gamepadStates, controllerNumber, [&](auto& state) {
        SDL_GameControllerRumbleTriggers(state.controller, leftTrigger, rightTrigger, kFeedbackDurationMs);
    });
}

// The period limits what handleControllerSensorEvent lets through, and the sensor itself is
// switched with it, so a sensor that is not wanted produces no events. Motion types other than
// these two change nothing.
void SdlInputHandler::setMotionEventState(uint16_t controllerNumber, uint8_t motionType, uint16_t reportRateHz)
{
    const uint8_t period = reportPeriodMs(reportRateHz);
    forEachPadOfNumber(gamepadStates, controllerNumber, [&](auto& state) {
        switch (motionType) {
        case MOTION_GYROSCOPE:
            state.gyroReportPeriodMs = period;
            SDL_GameControllerSetSensorEnabled(state.controller, SDL_SENSOR_GYRO,
                                               reportRateHz != 0 ? SDL_TRUE : SDL_FALSE);
            break;
        case MOTION_ACCELEROMETER:
            state.accelReportPeriodMs = period;
            SDL_GameControllerSetSensorEnabled(state.controller, SDL_SENSOR_ACCEL,
                                               reportRateHz != 0 ? SDL_TRUE : SDL_FALSE);
            break;
        default:
            break;
        }
    });
}

void SdlInputHandler::setControllerLED(uint16_t controllerNumber, uint8_t r, uint8_t g, uint8_t b)
{
    forEachPadOfNumber(gamepadStates, controllerNumber,
                       [&](auto& state) { SDL_GameControllerSetLED(state.controller, r, g, b); });
}

// Takes ownership of the report, which must come from SDL's allocator. It is freed once after the
// loop because several pads may share the number, and also when no pad or no PS5 pad matches.
void SdlInputHandler::setAdaptiveTriggers(uint16_t controllerNumber, DualSenseOutputReport* report)
{
    forEachPadOfNumber(gamepadStates, controllerNumber, [&](auto& state) {
        if (SDL_GameControllerGetType(state.controller) == SDL_CONTROLLER_TYPE_PS5) {
            // The length is fixed, so the report must hold at least 47 bytes.
            SDL_GameControllerSendEffect(state.controller, report, kAdaptiveTriggerReportSize);
        }
    });
    SDL_free(report);
}

// Predicts the mask before any pad is opened. Three usable controllers give (1 << 3) - 1 = 7, the
// bits of slots 0 to 2; the count is capped at 16, so no bit lies beyond the last slot.
int SdlInputHandler::getAttachedGamepadMask()
{
    if (!multiController) {
        // Every pad reports as the first one.
        return 1;
    }

    int count = 0;
    for (int i = 0; i < SDL_NumJoysticks(); i++) {
        if (!SDL_IsGameController(i)) {
            continue;
        }
        char guid[33];
        SDL_JoystickGetGUIDString(SDL_JoystickGetDeviceGUID(i), guid, sizeof(guid));
        if (!ignoreDeviceGuids.contains(QString::fromLatin1(guid), Qt::CaseInsensitive)) {
            count++;
        }
    }
    count = std::min(count, kMaxGamepads);
    return static_cast<int>((1u << count) - 1);
}

// Returns the names, separated by commas, of joysticks that look like gamepads but have no
// mapping. The controller subsystem is started for this scan and let go again at the end.
QString SdlInputHandler::getUnmappedGamepads()
{
    QString result;

    if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) failed: %s",
                     SDL_GetError());
    }

    // SDL_IsGameController goes by the known mappings, so without this step a pad known only to
    // the mapping manager would be listed as unmapped.
    MappingManager mappingManager;
    mappingManager.applyMappings();

    for (int i = 0; i < SDL_NumJoysticks(); i++) {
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
        // A rough guess from the shape of the device: 6 axes, 11 buttons and one hat are taken for
        // a gamepad, while a stick with 3 axes is not.
        if (hats < 2 && buttons >= 8 && axes >= 4 && axes <= 8) {
            SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Joystick likely to be an unmapped game controller");
            if (!result.isEmpty()) {
                result += ", ";
            }
            result += QString::fromUtf8(name != nullptr ? name : "");
        }
        SDL_JoystickClose(joystick);
    }

    SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
    // The scan makes SDL queue added events for the devices it finds. They are dropped so that the
    // next reader of the queue does not act on them.
    SDL_FlushEvents(SDL_JOYDEVICEADDED, SDL_JOYDEVICEREMOVED);
    SDL_FlushEvents(SDL_CONTROLLERDEVICEADDED, SDL_CONTROLLERDEVICEREMAPPED);

    return result;
}
