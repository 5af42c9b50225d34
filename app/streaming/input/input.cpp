/*
 * Sets up and ends the input of a stream and keeps what its handlers share: timers, touch-device
 * queries, mouse capture and the keyboard grab. Timers go through one table for the whole process:
 * addTimer hands out a ticket, the trampoline runs the work under the table's lock, and after
 * removeTimer it cannot run again. The constructor sets hints and mappings before controllers are
 * started; the destructor stops timers, releases mouse buttons still held and puts the saved
 * ignore lists back. Each change of capture also renews the keyboard grab, whose recorded state
 * later decides whether system keys are captured.
 */
#include "input.h"

#include "settings/mappingmanager.h"
#include "streaming/session.h"
#include "streaming/streamutils.h"
#include "streaming/wmutils.h"

#include <Quorvalen.h>

#include <unordered_map>

namespace {

// ---- Timers ----

struct TimerEntry {
    SDL_TimerCallback work;
    void* param;
    // Stays 0 until SDL_AddTimer has returned, although the timer may already fire by then.
    SDL_TimerID sdlId;
};

// Lives for the whole process: SDL may still call a removed timer's
// trampoline after every handler is gone.
struct TimerRegistry {
    // Guards the table and is also held while work runs, so the work of two timers never overlaps.
    std::mutex lock;
    std::unordered_map<SdlInputHandler::TimerTicket, TimerEntry> live;
    // Starts at 1 because ticket 0 means no timer.
    SdlInputHandler::TimerTicket next = 1;
};

TimerRegistry& timers()
{
    static auto* registry = new TimerRegistry;
    return *registry;
}

Uint32 timerTrampoline(Uint32 interval, void* param)
{
    // The argument is a number and not a pointer to the entry: a late call then looks up a ticket
    // that is gone instead of following a dangling pointer.
    const auto ticket = static_cast<SdlInputHandler::TimerTicket>(reinterpret_cast<uintptr_t>(param));
    TimerRegistry& registry = timers();
    std::lock_guard<std::mutex> guard(registry.lock);
    auto it = registry.live.find(ticket);
    if (it == registry.live.end()) {
        // Removed: its work is not ours to run any more.
        return 0;
    }
    // The work runs with the lock held and the lock is not recursive, so it must not call
    // addTimer, removeTimer or lockTimerWork. It returns the next interval; 0 ends the timer and
    // its entry goes too.
    const Uint32 next = it->second.work(interval, it->second.param);
    if (next == 0) {
        registry.live.erase(ticket);
    }
    return next;
}

// ---- Touch devices ----

const char* sdlTouchName(int index)
{
    return SDL_GetTouchName(index);
}

const SdlInputHandler::TouchDeviceQueries k_SdlTouchQueries = {
    SDL_GetNumTouchDevices, SDL_GetTouchDevice,   sdlTouchName,
    SDL_GetTouchDeviceType, SDL_GetNumTouchFingers, SDL_GetTouchFinger,
};

// Atomic, so the table can be exchanged while another thread reads it. Only the pointer is kept,
// so a table passed in has to outlive its use.
std::atomic<const SdlInputHandler::TouchDeviceQueries*> g_TouchQueries{&k_SdlTouchQueries};

std::mutex g_TouchIntervalsLock;
SdlInputHandler::TouchTimerIntervals g_TouchIntervals;

QString hintValue(const char* name)
{
    const char* value = SDL_GetHint(name);
    return value != nullptr ? QString::fromUtf8(value) : QString();
}

} // namespace

SdlInputHandler::TimerTicket SdlInputHandler::addTimer(Uint32 intervalMs, SDL_TimerCallback work, void* param)
{
    TimerRegistry& registry = timers();
    TimerTicket ticket;
    {
        // The entry must exist before SDL knows the timer: a short one can fire before
        // SDL_AddTimer returns, and without an entry the trampoline would end it unrun.
        std::lock_guard<std::mutex> guard(registry.lock);
        ticket = registry.next++;
        registry.live[ticket] = TimerEntry{work, param, 0};
    }
    const SDL_TimerID id =
        SDL_AddTimer(intervalMs, timerTrampoline, reinterpret_cast<void*>(static_cast<uintptr_t>(ticket)));
    std::lock_guard<std::mutex> guard(registry.lock);
    auto it = registry.live.find(ticket);
    if (id == 0) {
        if (it != registry.live.end()) {
            registry.live.erase(it);
        }
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "SDL_AddTimer() failed: %s", SDL_GetError());
        return 0;
    }
    // The entry may be gone already if the work ran and returned 0 in the meantime. The ticket is
    // still returned, and removeTimer will answer false for it.
    if (it != registry.live.end()) {
        it->second.sdlId = id;
    }
    return ticket;
}

// Returns true if the timer was still live, which tells the destructor whether a button release is
// yet to be sent. The caller's ticket is set to 0, so a second call does nothing. It must not be
// called with the timer-work lock held.
bool SdlInputHandler::removeTimer(TimerTicket& ticket)
{
    if (ticket == 0) {
        return false;
    }
    bool due = false;
    SDL_TimerID id = 0;
    {
        // Taking the lock waits for work that is running now; once the
        // ticket is gone the work never runs again.
        TimerRegistry& registry = timers();
        std::lock_guard<std::mutex> guard(registry.lock);
        auto it = registry.live.find(ticket);
        if (it != registry.live.end()) {
            id = it->second.sdlId;
            due = true;
            registry.live.erase(it);
        }
    }
    ticket = 0;
    // An id of 0 means the removal came before addTimer could store it. The trampoline then finds
    // no entry and returns 0, which ends the timer on SDL's side.
    if (id != 0) {
        SDL_RemoveTimer(id);
    }
    return due;
}

// Keeps the work of all timers waiting while the returned lock lives, so it should be held
// briefly.
std::unique_lock<std::mutex> SdlInputHandler::lockTimerWork()
{
    return std::unique_lock<std::mutex>(timers().lock);
}

void SdlInputHandler::setTouchDeviceQueries(const TouchDeviceQueries* queries)
{
    g_TouchQueries = queries != nullptr ? queries : &k_SdlTouchQueries;
}

const SdlInputHandler::TouchDeviceQueries& SdlInputHandler::touchQueries()
{
    return *g_TouchQueries.load();
}

void SdlInputHandler::setTouchTimerIntervals(const TouchTimerIntervals& intervals)
{
    std::lock_guard<std::mutex> guard(g_TouchIntervalsLock);
    g_TouchIntervals = intervals;
}

SdlInputHandler::TouchTimerIntervals SdlInputHandler::touchTimerIntervals()
{
    // Copied out under the lock, so a caller gets intervals that were set together and not a
    // mixture of old and new.
    std::lock_guard<std::mutex> guard(g_TouchIntervalsLock);
    return g_TouchIntervals;
}

// The order of the steps matters: hints before the subsystems that read them, the ignore lists and
// mappings before controllers are started, and the mask last, since it depends on all of these.
SdlInputHandler::SdlInputHandler(StreamingPreferences& prefs, int streamWidth, int streamHeight)
    : multiController(prefs.multiController), gamepadMouse(prefs.gamepadMouse),
      swapMouseButtons(prefs.swapMouseButtons), reverseScrollDirection(prefs.reverseScrollDirection),
      swapFaceButtons(prefs.swapFaceButtons), captureSysKeysMode(prefs.captureSysKeysMode),
      streamWidth(streamWidth), streamHeight(streamHeight), absoluteMouseMode(prefs.absoluteMouseMode),
      absoluteTouchMode(prefs.absoluteTouchMode)
{
    const bool desktop = WMUtils::isRunningDesktopEnvironment();
    if (!desktop) {
        // Without a desktop there is nothing to switch to: the stream owns
        // the system keys.
        captureSysKeysMode = StreamingPreferences::CSK_ALWAYS;
    }

    SDL_version linked;
    SDL_GetVersion(&linked);
    // The three parts are tested separately, not as one ordered version: 2.30.50 passes, while
    // 2.32.10 does not because of its last part.
    if (linked.major == 2 && linked.minor >= 30 && linked.patch >= 50) {
        manualMouseCapture = false;
    }
    else {
        manualMouseCapture = SDL_GetHint("SDL3_VERSION") == nullptr;
        if (manualMouseCapture) {
            // SDL's automatic capture is turned off so that it does not interfere with the capture
            // notifyMouseLeave starts.
            SDL_SetHint("SDL_MOUSE_AUTO_CAPTURE", "0");
        }
    }

    SDL_SetHint("SDL_JOYSTICK_ALLOW_BACKGROUND_EVENTS", prefs.backgroundGamepad ? "1" : "0");
    SDL_SetHint("SDL_ALLOW_ALT_TAB_WHILE_GRABBED", "0");
    SDL_SetHint("SDL_MOUSE_FOCUS_CLICKTHROUGH", "1");
    SDL_SetHint("SDL_JOYSTICK_HIDAPI_PS4_RUMBLE", "1");
    SDL_SetHint("SDL_JOYSTICK_HIDAPI_PS5_RUMBLE", "1");

    // Ctrl+Alt+Shift plus a letter; the entries that act on the desktop only
    // make sense with one.
    const SpecialKeyCombo combos[KeyComboMax] = {
        {KeyComboQuit, SDLK_q, SDL_SCANCODE_Q, true},
        {KeyComboToggleMouseCapture, SDLK_z, SDL_SCANCODE_Z, desktop},
        {KeyComboToggleFullScreen, SDLK_x, SDL_SCANCODE_X, desktop},
        {KeyComboToggleStatsOverlay, SDLK_s, SDL_SCANCODE_S, true},
        {KeyComboToggleMouseMode, SDLK_m, SDL_SCANCODE_M, true},
        {KeyComboToggleCursor, SDLK_c, SDL_SCANCODE_C, true},
        {KeyComboMinimize, SDLK_d, SDL_SCANCODE_D, desktop},
        {KeyComboPasteText, SDLK_v, SDL_SCANCODE_V, true},
        {KeyComboTogglePointerRegionLock, SDLK_l, SDL_SCANCODE_L, true},
        {KeyComboQuitAndExit, SDLK_e, SDL_SCANCODE_E, true},
        {KeyComboToggleKeyboardGrab, SDLK_k, SDL_SCANCODE_K, desktop},
    };
    for (int i = 0; i < KeyComboMax; i++) {
        specialKeyCombos[i] = combos[i];
    }

    // Kept so that the destructor can put both lists back after the stream.
    savedIgnoreDevices = hintValue("SDL_GAMECONTROLLER_IGNORE_DEVICES");
    savedIgnoreDevicesExcept = hintValue("SDL_GAMECONTROLLER_IGNORE_DEVICES_EXCEPT");
    QString ignoreDevices = qEnvironmentVariable("STREAM_GAMECONTROLLER_IGNORE_DEVICES");
    // Joins the two lists: A from the environment and B from the saved hint become A,B. The
    // exception list below is not joined but replaces the saved one during the stream.
    if (!ignoreDevices.isEmpty() && !ignoreDevices.endsWith(',')) {
        ignoreDevices += ',';
    }
    ignoreDevices += savedIgnoreDevices;
    const QString ignoreDevicesExcept = qEnvironmentVariable("STREAM_GAMECONTROLLER_IGNORE_DEVICES_EXCEPT");
    ignoreDeviceGuids = qEnvironmentVariable("STREAM_IGNORE_DEVICE_GUIDS").split(',', Qt::SkipEmptyParts);
    SDL_SetHint("SDL_GAMECONTROLLER_IGNORE_DEVICES", ignoreDevices.toUtf8().constData());
    SDL_SetHint("SDL_GAMECONTROLLER_IGNORE_DEVICES_EXCEPT", ignoreDevicesExcept.toUtf8().constData());

    if (SDL_InitSubSystem(SDL_INIT_JOYSTICK) != 0) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_InitSubSystem(SDL_INIT_JOYSTICK) failed: %s", SDL_GetError());
    }

    // Every mapping must be known before a controller is opened.
    {
        MappingManager mappingManager;
        mappingManager.applyMappings();
    }

    // Controllers seen before the mappings arrived come again below.
    SDL_FlushEvent(SDL_CONTROLLERDEVICEADDED);
    SDL_FlushEvent(SDL_CONTROLLERDEVICEREMOVED);

    if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) failed: %s",
                     SDL_GetError());
    }

    // Counts the pads present at the start, before any is opened; arrivals and removals then
    // change the mask bit by bit.
    gamepadMask = getAttachedGamepadMask();
}

SdlInputHandler::~SdlInputHandler()
{
    for (GamepadState& state : gamepadStates) {
        if (state.mouseEmulationTimer != 0) {
            if (Session::ActiveRef session = Session::active()) {
                session->notifyMouseEmulationMode(false);
            }
            // The timer's work reads this slot, so it has to end before the object goes away.
            removeTimer(state.mouseEmulationTimer);
        }
        if (state.controller != nullptr) {
            SDL_GameControllerClose(state.controller);
            state.controller = nullptr;
        }
    }

    // These two end first, so that neither can run any more once the held button is read below.
    removeTimer(longPressTimer);
    removeTimer(dragTimer);
    // A tap's release still due, or a drag's, goes out now: the host must
    // not keep a button held that nothing will ever release.
    if (const int held = dragButton.exchange(0); held != 0) {
        CsSendMouseButtonEvent(MOUSE_RELEASE, held);
    }
    // True means the release was still waiting and has to be sent now; false means there was no
    // timer or its work is done, and a release here would be a second one.
    const bool leftDue = removeTimer(leftButtonReleaseTimer);
    const bool rightDue = removeTimer(rightButtonReleaseTimer);
    if (leftDue) {
        CsSendMouseButtonEvent(MOUSE_RELEASE, MOUSE_BUTTON_LEFT);
    }
    if (rightDue) {
        CsSendMouseButtonEvent(MOUSE_RELEASE, MOUSE_BUTTON_RIGHT);
    }

    SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
    SDL_QuitSubSystem(SDL_INIT_JOYSTICK);

    SDL_SetHint("SDL_JOYSTICK_ALLOW_BACKGROUND_EVENTS", "0");
    SDL_SetHint("SDL_GAMECONTROLLER_IGNORE_DEVICES", savedIgnoreDevices.toUtf8().constData());
    SDL_SetHint("SDL_GAMECONTROLLER_IGNORE_DEVICES_EXCEPT", savedIgnoreDevicesExcept.toUtf8().constData());
}

void SdlInputHandler::setWindow(SDL_Window* window)
{
    this->window = window;
}

bool SdlInputHandler::getVideoRegion(int windowWidth, int windowHeight, SDL_Rect& region)
{
    SDL_Rect src = {0, 0, streamWidth, streamHeight};
    region = {0, 0, windowWidth, windowHeight};
    // Without a positive size on both sides there is nothing to scale, and callers get an empty
    // region with the false result.
    if (windowWidth <= 0 || windowHeight <= 0 || streamWidth <= 0 || streamHeight <= 0) {
        region = {0, 0, 0, 0};
        return false;
    }
    StreamUtils::scaleSourceToDestinationSurface(&src, &region);
    // Positions are sent relative to the region's size: below 2x2 there is
    // no area to place a point in.
    return region.w >= 2 && region.h >= 2;
}

bool SdlInputHandler::isMouseInVideoRegion(int x, int y, int windowWidth, int windowHeight)
{
    // Negative sizes ask for the window's current size. Before setWindow has supplied a window the
    // answer is false.
    if (windowWidth < 0 || windowHeight < 0) {
        if (window == nullptr) {
            return false;
        }
        SDL_GetWindowSize(window, &windowWidth, &windowHeight);
    }
    SDL_Rect region;
    if (!getVideoRegion(windowWidth, windowHeight, region)) {
        return false;
    }
    // Both edges count as inside: a region 1280 wide starting at 0 accepts x from 0 to 1280.
    return x >= region.x && x <= region.x + region.w && y >= region.y && y <= region.y + region.h;
}

bool SdlInputHandler::isCaptureActive()
{
    // Capture is real when SDL is in relative mode and otherwise only noted in the flag, as for an
    // absolute mouse; callers need not tell the two apart.
    return SDL_GetRelativeMouseMode() || fakeCaptureActive;
}

void SdlInputHandler::setCaptureActive(bool active)
{
    if (active) {
        // An absolute mouse never enters relative mode because the first test already decides. If
        // SDL refuses relative mode, capture is likewise only noted in the flag.
        if (absoluteMouseMode || SDL_SetRelativeMouseMode(SDL_TRUE) < 0) {
            SDL_ShowCursor(cursorShownWhileCaptured);
            fakeCaptureActive = true;
        }

        if (absoluteMouseMode && window != nullptr) {
            // The host pointer jumps to where the local one is.
            int mouseX, mouseY, windowX, windowY, windowWidth, windowHeight;
            SDL_GetGlobalMouseState(&mouseX, &mouseY);
            SDL_GetWindowPosition(window, &windowX, &windowY);
            SDL_GetWindowSize(window, &windowWidth, &windowHeight);
            const int x = mouseX - windowX;
            const int y = mouseY - windowY;
            if (isMouseInVideoRegion(x, y, windowWidth, windowHeight)) {
                // Built by hand with the position inside the window; the fields not set here, such
                // as the relative motion, stay zero.
                SDL_MouseMotionEvent motion = {};
                motion.type = SDL_MOUSEMOTION;
                motion.timestamp = SDL_GetTicks();
                motion.windowID = SDL_GetWindowID(window);
                motion.x = x;
                motion.y = y;
                handleMouseMotionEvent(&motion);
            }
        }
    }
    else {
        // Goes by how capture was started and not by the present mouse mode, so the step that was
        // really taken is the one undone.
        if (fakeCaptureActive) {
            SDL_ShowCursor(SDL_ENABLE);
            fakeCaptureActive = false;
        }
        else {
            SDL_SetRelativeMouseMode(SDL_FALSE);
        }
    }

    // Both follow after the change because the keyboard grab depends on isCaptureActive.
    updatePointerRegionLock();
    updateKeyboardGrabState();
}

void SdlInputHandler::updateKeyboardGrabState()
{
    if (window == nullptr) {
        return;
    }
    // The grab needs active capture and a mode other than off. Always then suffices by itself; the
    // remaining mode also needs a fullscreen window, so a windowed stream gives false.
    bool wanted = false;
    if (captureSysKeysMode != StreamingPreferences::CSK_OFF && isCaptureActive()) {
        wanted = captureSysKeysMode == StreamingPreferences::CSK_ALWAYS ||
                 (SDL_GetWindowFlags(window) & SDL_WINDOW_FULLSCREEN) != 0;
    }
    SDL_SetHint("SDL_WINDOWS_NO_CLOSE_ON_ALT_F4", wanted ? "1" : "0");
    SDL_SetWindowKeyboardGrab(window, wanted ? SDL_TRUE : SDL_FALSE);
    keyboardGrabbed = wanted;
}

bool SdlInputHandler::isSystemKeyCaptureActive()
{
    if (captureSysKeysMode == StreamingPreferences::CSK_OFF || window == nullptr) {
        return false;
    }
    const Uint32 flags = SDL_GetWindowFlags(window);
    // The recorded grab is not enough: the window must have the focus now, and the fullscreen
    // state is read afresh below in case it changed since the grab was set.
    if ((flags & SDL_WINDOW_INPUT_FOCUS) == 0 || !keyboardGrabbed) {
        return false;
    }
    return captureSysKeysMode == StreamingPreferences::CSK_ALWAYS || (flags & SDL_WINDOW_FULLSCREEN) != 0;
}

void SdlInputHandler::notifyFocusLost()
{
    // A windowed stream in relative mode gives the pointer back; every mode
    // lets go of the keys, whose releases this window will never see.
    if (window != nullptr && (SDL_GetWindowFlags(window) & SDL_WINDOW_FULLSCREEN) == 0 && !absoluteMouseMode) {
        setCaptureActive(false);
    }
    raiseAllKeys();
}

void SdlInputHandler::notifyFocusGained() {}

void SdlInputHandler::notifyMouseLeave()
{
    // Keeps the release of a button held while leaving the window coming.
    if (manualMouseCapture && absoluteMouseMode && isCaptureActive()) {
        // With no button down there is no release to wait for, and the mouse is left free.
        const Uint32 buttons = SDL_GetMouseState(nullptr, nullptr);
        if ((buttons & (SDL_BUTTON_LMASK | SDL_BUTTON_MMASK | SDL_BUTTON_RMASK | SDL_BUTTON_X1MASK |
                        SDL_BUTTON_X2MASK)) != 0) {
            SDL_CaptureMouse(SDL_TRUE);
        }
    }
}
