#include "gui/sdlgamepadkeynavigation.h"

#include "settings/mappingmanager.h"
#include "settings/streamingpreferences.h"
#include "streaming/input/facebuttons.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QTimer>
#include <QWindow>

#include <utility>

namespace {

constexpr int kPollingIntervalMs = 50;

// The stick must be pushed nearly all the way, and a held stick repeats no
// faster than this, counted over all controllers together.
constexpr Sint16 kAxisNavigationThreshold = 30000;
constexpr Uint32 kAxisRepeatIntervalMs = 150;

struct KeyChoice {
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
};

// The key a button stands for; Qt::Key_unknown for buttons without one.
KeyChoice keyForButton(int button, bool settingsMode, bool swapFaceButtons)
{
    if (swapFaceButtons) {
        button = swappedFaceButton(button);
    }

    switch (button) {
    case SDL_CONTROLLER_BUTTON_A:
        return {settingsMode ? Qt::Key_Space : Qt::Key_Return, Qt::NoModifier};
    case SDL_CONTROLLER_BUTTON_B:
        return {Qt::Key_Escape, Qt::NoModifier};
    case SDL_CONTROLLER_BUTTON_X:
        return {Qt::Key_Menu, Qt::NoModifier};
    case SDL_CONTROLLER_BUTTON_Y:
    case SDL_CONTROLLER_BUTTON_START:
        // The main window opens the settings on it even when a focused
        // control has taken Menu for itself.
        return {Qt::Key_Hangup, Qt::NoModifier};
    case SDL_CONTROLLER_BUTTON_DPAD_UP:
        return settingsMode ? KeyChoice{Qt::Key_Tab, Qt::ShiftModifier} : KeyChoice{Qt::Key_Up, Qt::NoModifier};
    case SDL_CONTROLLER_BUTTON_DPAD_DOWN:
        return {settingsMode ? Qt::Key_Tab : Qt::Key_Down, Qt::NoModifier};
    case SDL_CONTROLLER_BUTTON_DPAD_LEFT:
        return {Qt::Key_Left, Qt::NoModifier};
    case SDL_CONTROLLER_BUTTON_DPAD_RIGHT:
        return {Qt::Key_Right, Qt::NoModifier};
    default:
        return {Qt::Key_unknown, Qt::NoModifier};
    }
}

} // namespace

SdlGamepadKeyNavigation::SdlGamepadKeyNavigation(StreamingPreferences* prefs)
    : m_Prefs(prefs), m_PollingTimer(new QTimer(this))
{
    m_PollingTimer->setInterval(kPollingIntervalMs);
    connect(m_PollingTimer, &QTimer::timeout, this, &SdlGamepadKeyNavigation::onPollingTimerFired);
}

SdlGamepadKeyNavigation::~SdlGamepadKeyNavigation()
{
    disable();
}

void SdlGamepadKeyNavigation::enable()
{
    if (m_Enabled) {
        return;
    }

    if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) failed: %s",
                     SDL_GetError());
        return;
    }

    // SDL must know every mapping before a controller is opened.
    {
        MappingManager mappingManager;
        mappingManager.applyMappings();
    }

    // Every controller there now is opened below; their arrival events
    // would only open them a second time.
    SDL_JoystickUpdate();
    SDL_FlushEvent(SDL_CONTROLLERDEVICEADDED);

    for (int i = 0; i < SDL_NumJoysticks(); i++) {
        if (!SDL_IsGameController(i)) {
            continue;
        }
        SDL_GameController* gc = SDL_GameControllerOpen(i);
        if (gc == nullptr) {
            SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "SDL_GameControllerOpen(%d) failed: %s", i, SDL_GetError());
            continue;
        }
        m_Gamepads.append(gc);
    }

    m_Enabled = true;
    updateTimerState();
}

void SdlGamepadKeyNavigation::disable()
{
    if (!m_Enabled) {
        return;
    }

    m_Enabled = false;
    updateTimerState();

    for (SDL_GameController* gc : std::as_const(m_Gamepads)) {
        SDL_GameControllerClose(gc);
    }
    m_Gamepads.clear();

    SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
}

void SdlGamepadKeyNavigation::notifyWindowFocus(bool hasFocus)
{
    m_HasFocus = hasFocus;
    updateTimerState();
}

void SdlGamepadKeyNavigation::setUiNavMode(bool settingsMode)
{
    m_SettingsMode = settingsMode;
}

int SdlGamepadKeyNavigation::getConnectedGamepads()
{
    int count = 0;
    for (int i = 0; i < SDL_NumJoysticks(); i++) {
        if (SDL_IsGameController(i)) {
            count++;
        }
    }
    return count;
}

void SdlGamepadKeyNavigation::updateTimerState()
{
    if (m_PollingTimer->isActive() && (!m_HasFocus || !m_Enabled)) {
        m_PollingTimer->stop();
    }
    else if (!m_PollingTimer->isActive() && m_HasFocus && m_Enabled) {
        // Presses made while polling was paused belong to whatever had the
        // focus then: the first poll drops them.
        m_FirstPoll = true;
        m_PollingTimer->start(kPollingIntervalMs);
    }
}

bool SdlGamepadKeyNavigation::pollInterrupted() const
{
    // A restart of polling sets m_FirstPoll again; this poll cleared it.
    return !m_PollingTimer->isActive() || m_FirstPoll;
}

void SdlGamepadKeyNavigation::onPollingTimerFired()
{
    SDL_JoystickUpdate();

    if (m_FirstPoll) {
        SDL_FlushEvents(SDL_CONTROLLERBUTTONDOWN, SDL_CONTROLLERBUTTONUP);
        m_FirstPoll = false;
    }

    // Keys are delivered synchronously, and a page may disable navigation in
    // its key handler (the stream page does, and SDL's queue and the
    // controllers then belong to the stream): stop at once when it does.
    //
    // SDL announces each controller button change once more for every time
    // its game-controller subsystem was shut down and started again while
    // its joystick subsystem stayed up (as here, whenever something else
    // holds the joysticks across a disable and enable). The copies follow
    // one another in the queue, and a button cannot really change to the
    // state it already has: only the first of them counts.
    SDL_ControllerButtonEvent lastButton;
    SDL_zero(lastButton);
    lastButton.which = -1;
    SDL_Event event;
    while (SDL_PeepEvents(&event, 1, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) == 1) {
        switch (event.type) {
        case SDL_CONTROLLERBUTTONDOWN:
        case SDL_CONTROLLERBUTTONUP: {
            const bool repeated = lastButton.type == event.cbutton.type && lastButton.which == event.cbutton.which &&
                                  lastButton.button == event.cbutton.button;
            lastButton = event.cbutton;
            if (repeated) {
                break;
            }
            const KeyChoice choice = keyForButton(event.cbutton.button, m_SettingsMode, m_Prefs->swapFaceButtons);
            if (choice.key != Qt::Key_unknown) {
                sendKey(event.type == SDL_CONTROLLERBUTTONDOWN ? QEvent::KeyPress : QEvent::KeyRelease, choice.key,
                        choice.modifiers);
                if (pollInterrupted()) {
                    return;
                }
            }
            break;
        }
        case SDL_CONTROLLERDEVICEADDED: {
            SDL_GameController* gc = SDL_GameControllerOpen(event.cdevice.which);
            if (gc == nullptr) {
                SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "SDL_GameControllerOpen(%d) failed: %s",
                            event.cdevice.which, SDL_GetError());
            }
            else if (m_Gamepads.contains(gc)) {
                // SDL hands out the open controller again with one more
                // reference: give that one back.
                SDL_GameControllerClose(gc);
            }
            else {
                m_Gamepads.append(gc);
            }
            break;
        }
        case SDL_QUIT:
            QCoreApplication::quit();
            break;
        default:
            break;
        }
    }

    // By index: a key handler that disables navigation closes and forgets
    // every controller.
    for (qsizetype i = 0; i < m_Gamepads.size(); i++) {
        SDL_GameController* gc = m_Gamepads[i];
        if (SDL_GetTicks() - m_LastAxisNavigationTime < kAxisRepeatIntervalMs) {
            continue;
        }

        const Sint16 x = SDL_GameControllerGetAxis(gc, SDL_CONTROLLER_AXIS_LEFTX);
        const Sint16 y = SDL_GameControllerGetAxis(gc, SDL_CONTROLLER_AXIS_LEFTY);

        KeyChoice choice{Qt::Key_unknown, Qt::NoModifier};
        if (y < -kAxisNavigationThreshold) {
            choice = keyForButton(SDL_CONTROLLER_BUTTON_DPAD_UP, m_SettingsMode, false);
        }
        else if (y > kAxisNavigationThreshold) {
            choice = keyForButton(SDL_CONTROLLER_BUTTON_DPAD_DOWN, m_SettingsMode, false);
        }
        else if (x < -kAxisNavigationThreshold) {
            choice = {Qt::Key_Left, Qt::NoModifier};
        }
        else if (x > kAxisNavigationThreshold) {
            choice = {Qt::Key_Right, Qt::NoModifier};
        }
        if (choice.key == Qt::Key_unknown) {
            continue;
        }

        // Press and release make one stick key: the release follows even
        // when the press made the page disable navigation.
        sendKey(QEvent::KeyPress, choice.key, choice.modifiers);
        sendKey(QEvent::KeyRelease, choice.key, choice.modifiers);
        m_LastAxisNavigationTime = SDL_GetTicks();
        if (pollInterrupted()) {
            return;
        }
    }
}

void SdlGamepadKeyNavigation::sendKey(QEvent::Type type, Qt::Key key, Qt::KeyboardModifiers modifiers)
{
    QWindow* focusWindow = QGuiApplication::focusWindow();
    if (focusWindow == nullptr) {
        return;
    }

    QKeyEvent event(type, key, modifiers, QString(), false, 1);
    QCoreApplication::sendEvent(focusWindow, &event);
}
