// Waiting on the gamepad navigation in the tests: the Qt event loop runs
// until a condition holds, with a deadline, never for a fixed time.
#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTimer>

#include <SDL.h>

#include <functional>

namespace navtest {

// Runs the event loop until pred holds or the deadline passes. The short
// timer only wakes the loop to look at the deadline.
inline bool waitUntil(const std::function<bool()>& pred, int timeoutMs = 60000)
{
    QDeadlineTimer deadline(timeoutMs);
    QTimer wake;
    wake.start(20);
    while (!pred()) {
        if (deadline.hasExpired()) {
            return pred();
        }
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// A user event pushed onto SDL's queue is taken off by the navigation's next
// poll: once it is gone, a whole poll has run after the push (its joystick
// update saw every pad change made before the push, and its key handlers
// have returned).
inline bool polled()
{
    SDL_Event marker;
    SDL_zero(marker);
    marker.type = SDL_USEREVENT;
    if (SDL_PushEvent(&marker) != 1) {
        return false;
    }
    return waitUntil([] { return !SDL_HasEvent(SDL_USEREVENT); });
}

// The device index SDL gives a joystick now, or -1.
inline int deviceIndexOf(SDL_JoystickID instanceId)
{
    for (int i = 0; i < SDL_NumJoysticks(); i++) {
        if (SDL_JoystickGetDeviceInstanceID(i) == instanceId) {
            return i;
        }
    }
    return -1;
}

} // namespace navtest
