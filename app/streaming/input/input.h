#pragma once

// Translates the stream window's SDL input events for the host and carries
// the host's gamepad feedback to the local devices. One handler lives for one
// stream; everything runs on the main thread except the work of its timers.

#include "settings/streamingpreferences.h"

#include <SDL.h>

#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <utility>

struct DualSenseOutputReport;

class SdlInputHandler
{
public:
    enum KeyCombo {
        KeyComboQuit,
        KeyComboToggleMouseCapture,
        KeyComboToggleFullScreen,
        KeyComboToggleStatsOverlay,
        KeyComboToggleMouseMode,
        KeyComboToggleCursor,
        KeyComboMinimize,
        KeyComboPasteText,
        KeyComboTogglePointerRegionLock,
        KeyComboQuitAndExit,
        KeyComboToggleKeyboardGrab,
        KeyComboMax
    };

    SdlInputHandler(StreamingPreferences& prefs, int streamWidth, int streamHeight);
    ~SdlInputHandler();

    SdlInputHandler(const SdlInputHandler&) = delete;
    SdlInputHandler& operator=(const SdlInputHandler&) = delete;

    void setWindow(SDL_Window* window);

    // ---- Keyboard, capture and focus ----
    void handleKeyEvent(SDL_KeyboardEvent* event);
    void raiseAllKeys();

    void notifyFocusLost();
    void notifyFocusGained();
    void notifyMouseLeave();

    bool isCaptureActive();
    void setCaptureActive(bool active);
    void updateKeyboardGrabState();
    bool isSystemKeyCaptureActive();

    void performSpecialKeyCombo(KeyCombo combo);

    // ---- Mouse and touch ----
    void handleMouseButtonEvent(SDL_MouseButtonEvent* event);
    void handleMouseMotionEvent(SDL_MouseMotionEvent* event);
    void handleMouseWheelEvent(SDL_MouseWheelEvent* event);
    // A negative width or height means the window's current size.
    bool isMouseInVideoRegion(int x, int y, int windowWidth = -1, int windowHeight = -1);
    void updatePointerRegionLock();
    void handleTouchFingerEvent(SDL_TouchFingerEvent* event);

    // ---- Gamepads ----
    void handleControllerDeviceEvent(SDL_ControllerDeviceEvent* event);
    void handleJoystickArrivalEvent(SDL_JoyDeviceEvent* event);
    void handleControllerButtonEvent(SDL_ControllerButtonEvent* event);
    void handleControllerAxisEvent(SDL_ControllerAxisEvent* event);
    void handleControllerSensorEvent(SDL_ControllerSensorEvent* event);
    void handleControllerTouchpadEvent(SDL_ControllerTouchpadEvent* event);
    void handleJoystickBatteryEvent(SDL_JoyBatteryEvent* event);

    // Host feedback (main thread).
    void rumble(uint16_t controllerNumber, uint16_t lowFreqMotor, uint16_t highFreqMotor);
    void rumbleTriggers(uint16_t controllerNumber, uint16_t leftTrigger, uint16_t rightTrigger);
    void setMotionEventState(uint16_t controllerNumber, uint8_t motionType, uint16_t reportRateHz);
    void setControllerLED(uint16_t controllerNumber, uint8_t r, uint8_t g, uint8_t b);
    // Takes ownership of the report (allocated with SDL_malloc).
    void setAdaptiveTriggers(uint16_t controllerNumber, DualSenseOutputReport* report);

    int getAttachedGamepadMask();

    // Usable without a stream: names of attached joysticks that look like
    // gamepads SDL has no mapping for ("" when none).
    static QString getUnmappedGamepads();

    // ---- Timers ----
    // SDL keeps calling a timer's callback for a while after SDL_RemoveTimer,
    // so the handler never hands SDL its own callbacks. A timer is a ticket
    // (0 = none): its work runs on SDL's timer thread under lockTimerWork()
    // only while the ticket is live, and once removeTimer returns the work is
    // neither running nor will it ever run. Work returns the next interval
    // (0: done, the ticket ends).
    using TimerTicket = uint64_t;
    static TimerTicket addTimer(Uint32 intervalMs, SDL_TimerCallback work, void* param);
    // Sets the ticket to 0; true when the work was still due (it never ran
    // and never will). Never call while holding lockTimerWork().
    static bool removeTimer(TimerTicket& ticket);
    // Held while any timer work runs: main-thread state that timer work reads
    // is written under it.
    static std::unique_lock<std::mutex> lockTimerWork();

    // ---- Touch-device seam ----
    // What the touch handlers ask about touch devices. SDL's functions by
    // default; tests stand in for touch hardware that a machine lacks.
    struct TouchDeviceQueries {
        int (*getNumTouchDevices)();
        SDL_TouchID (*getTouchDevice)(int index);
        const char* (*getTouchName)(int index);
        SDL_TouchDeviceType (*getTouchDeviceType)(SDL_TouchID touchId);
        int (*getNumTouchFingers)(SDL_TouchID touchId);
        SDL_Finger* (*getTouchFinger)(SDL_TouchID touchId, int index);
    };
    // Null restores SDL's functions. Set before a handler exists.
    static void setTouchDeviceQueries(const TouchDeviceQueries* queries);

    // Touch timer intervals (long press, drag, tap release) in ms; the
    // defaults are 650, 650 and 100. Tests shorten or stretch them.
    struct TouchTimerIntervals {
        Uint32 longPressMs = 650;
        Uint32 dragMs = 650;
        Uint32 buttonReleaseMs = 100;
    };
    static void setTouchTimerIntervals(const TouchTimerIntervals& intervals);

private:
    // One gamepad slot; all zero when free.
    struct GamepadState {
        SDL_GameController* controller;
        SDL_JoystickID instanceId;
        int16_t index;

        TimerTicket mouseEmulationTimer;
        uint32_t lastStartDownTime;

        bool miscButtonEmulation;
        bool miscButtonEmulated;

        uint8_t gyroReportPeriodMs;
        float lastGyroEventData[3];
        uint32_t lastGyroEventTime;

        uint8_t accelReportPeriodMs;
        float lastAccelEventData[3];
        uint32_t lastAccelEventTime;

        int buttons;
        // Read by the mouse-emulation timer work: written under
        // lockTimerWork().
        int16_t leftStickX, leftStickY;
        int16_t rightStickX, rightStickY;
        uint8_t leftTrigger, rightTrigger;
    };

    struct SpecialKeyCombo {
        KeyCombo keyCombo;
        SDL_Keycode keyCode;
        SDL_Scancode scanCode;
        bool enabled;
    };

    // A held key as it was sent: the virtual-key code (without the marker)
    // and its flags. Two keys may share a code and differ in flags.
    using HeldKey = std::pair<uint16_t, uint8_t>;

    // Gamepads.
    GamepadState* findStateForGamepad(SDL_JoystickID id);
    void sendGamepadState(GamepadState* state);
    static Uint32 mouseEmulationTimerCallback(Uint32 interval, void* param);
    static const int k_ButtonMap[];

    // Mouse and touch.
    // The video region in window coordinates; false when it is smaller than
    // 2x2, where no position can be given.
    bool getVideoRegion(int windowWidth, int windowHeight, SDL_Rect& region);
    void handleAbsoluteFingerEvent(SDL_TouchFingerEvent* event);
    void emulateAbsoluteFingerEvent(SDL_TouchFingerEvent* event);
    void handleRelativeFingerEvent(SDL_TouchFingerEvent* event);
    static Uint32 longPressTimerCallback(Uint32 interval, void* param);
    static Uint32 releaseLeftButtonTimerCallback(Uint32 interval, void* param);
    static Uint32 releaseRightButtonTimerCallback(Uint32 interval, void* param);
    static Uint32 dragTimerCallback(Uint32 interval, void* param);
    static const TouchDeviceQueries& touchQueries();
    static TouchTimerIntervals touchTimerIntervals();
    // Folds the motion events at the head of SDL's queue into the one given.
    void coalesceMouseMotion(int& x, int& y, int& xrel, int& yrel);

    // Keyboard.
    // The virtual-key code and flags of a scancode; false when unlisted.
    static bool translateScancode(SDL_Scancode scancode, uint16_t& code, uint8_t& flags);

    SDL_Window* window = nullptr;
    bool multiController = false;
    bool gamepadMouse = false;
    bool swapMouseButtons = false;
    bool reverseScrollDirection = false;
    bool swapFaceButtons = false;
    bool manualMouseCapture = false;

    bool mouseWasInVideoRegion = false;
    bool pendingButtonsUpAfterRegionLeave = false;
    bool pointerRegionLockActive = false;
    bool pointerRegionLockToggledByUser = false;

    int gamepadMask = 0;
    GamepadState gamepadStates[16] = {};

    std::set<HeldKey> keysDown;
    bool fakeCaptureActive = false;
    bool keyboardGrabbed = false;
    QString savedIgnoreDevices;
    QString savedIgnoreDevicesExcept;
    QStringList ignoreDeviceGuids;
    StreamingPreferences::CaptureSysKeysMode captureSysKeysMode = StreamingPreferences::CSK_OFF;
    int cursorShownWhileCaptured = 0;
    SpecialKeyCombo specialKeyCombos[KeyComboMax] = {};

    SDL_TouchFingerEvent lastTouchDownEvent = {};
    SDL_TouchFingerEvent lastTouchUpEvent = {};
    TimerTicket longPressTimer = 0;

    int streamWidth = 0;
    int streamHeight = 0;
    bool absoluteMouseMode = false;
    bool absoluteTouchMode = false;

    SDL_TouchFingerEvent touchDownEvents[2] = {};
    TimerTicket leftButtonReleaseTimer = 0;
    TimerTicket rightButtonReleaseTimer = 0;
    TimerTicket dragTimer = 0;
    // Written by the drag timer work and the main thread.
    std::atomic<int> dragButton{0};
    std::atomic<int> numFingersDown{0};
};
