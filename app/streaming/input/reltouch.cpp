/*
 * Makes a touch screen act like a touchpad: the first finger moves the host pointer by its
 * relative motion, a short tap clicks left, a tap with a second finger clicks right, and holding
 * still starts a drag. handleRelativeFingerEvent remembers the touch-down event of up to two
 * fingers and arms the drag timer; dragTimerCallback picks the button from numFingersDown and
 * leaves it in dragButton, which the next finger-up takes back and releases. Tap clicks are
 * pressed at once and released by their own timers.
 */
#include "input.h"

#include <Quorvalen.h>

#include <algorithm>
#include <climits>
#include <cmath>

namespace {

// 40000.0 gives 32767 and 12.9 gives 12. NaN fails the first comparison and ends as 0.
short saturate16(float value)
{
    // Compared as float first: a huge value does not fit an int either.
    if (!(value > SHRT_MIN)) {
        return value != value ? 0 : SHRT_MIN;
    }
    if (value > SHRT_MAX) {
        return SHRT_MAX;
    }
    return static_cast<short>(value);
}

} // namespace

void SdlInputHandler::handleRelativeFingerEvent(SDL_TouchFingerEvent* event)
{
    const TouchDeviceQueries& touch = touchQueries();

    // Slots are taken by the first two fingers; a free slot (type 0) matches
    // no finger, since finger ids may start at 0.
    int slot = -1;
    if (event->type == SDL_FINGERDOWN) {
        const int fingers = touch.getNumTouchFingers(event->touchId);
        for (int i = 0; i < fingers; i++) {
            SDL_Finger* finger = touch.getTouchFinger(event->touchId, i);
            if (finger != nullptr && finger->id == event->fingerId) {
                slot = i;
                break;
            }
        }
        // A third finger gets no slot, so its later motion and release match nothing and are
        // ignored too.
        if (slot < 0 || slot > 1) {
            return;
        }
    }
    else {
        for (int i = 0; i < 2; i++) {
            if (touchDownEvents[i].type != 0 && touchDownEvents[i].fingerId == event->fingerId) {
                slot = i;
                break;
            }
        }
        if (slot < 0) {
            return;
        }
    }

    // Only the first finger moves the pointer.
    if (slot == 0) {
        // Finger deltas are fractions of the touch surface: 0.01 on a stream 1920 wide is 19.2,
        // sent as 19.
        const short dx = saturate16(event->dx * static_cast<float>(streamWidth));
        const short dy = saturate16(event->dy * static_cast<float>(streamHeight));
        if (dx != 0 || dy != 0) {
            CsSendMouseMoveEvent(dx, dy);
        }
    }

    const TouchTimerIntervals intervals = touchTimerIntervals();
    if (event->type == SDL_FINGERDOWN) {
        removeTimer(dragTimer);
        dragTimer = addTimer(intervals.dragMs, dragTimerCallback, this);
    }
    else if (event->type == SDL_FINGERMOTION) {
        // A finger that moved is neither a drag nor a tap.
        if (std::hypot(event->x - touchDownEvents[slot].x, event->y - touchDownEvents[slot].y) > 0.01f) {
            removeTimer(dragTimer);
            // With time 0 the touch looks far older than 250 ms at finger-up, so no tap is sent
            // for it.
            touchDownEvents[slot].timestamp = 0;
        }
    }
    else if (event->type == SDL_FINGERUP) {
        // Once the timer is removed its press has either happened (and shows
        // in dragButton) or never will.
        removeTimer(dragTimer);
        if (const int held = dragButton.exchange(0); held != 0) {
            CsSendMouseButtonEvent(MOUSE_RELEASE, held);
        }
        else if (event->timestamp - touchDownEvents[1].timestamp < 250) {
            // Cleared so that lifting the first finger afterwards is not taken for a left tap as
            // well.
            touchDownEvents[0].timestamp = 0;
            CsSendMouseButtonEvent(MOUSE_PRESS, MOUSE_BUTTON_RIGHT);
            removeTimer(rightButtonReleaseTimer);
            rightButtonReleaseTimer =
                addTimer(intervals.buttonReleaseMs, releaseRightButtonTimerCallback, this);
        }
        else if (event->timestamp - touchDownEvents[0].timestamp < 250) {
            CsSendMouseButtonEvent(MOUSE_PRESS, MOUSE_BUTTON_LEFT);
            removeTimer(leftButtonReleaseTimer);
            leftButtonReleaseTimer = addTimer(intervals.buttonReleaseMs, releaseLeftButtonTimerCallback, this);
        }
    }

    numFingersDown = touch.getNumTouchFingers(event->touchId);

    // The slot changes only after the gesture tests, which need the touch-down data of the finger
    // being lifted.
    if (event->type == SDL_FINGERUP) {
        touchDownEvents[slot] = {};
    }
    else if (event->type == SDL_FINGERDOWN) {
        touchDownEvents[slot] = *event;
    }
}

Uint32 SdlInputHandler::dragTimerCallback(Uint32, void* param)
{
    auto* self = static_cast<SdlInputHandler*>(param);
    const int fingers = self->numFingersDown;
    if (fingers == 1) {
        // The stored button tells the next finger-up which one to release.
        self->dragButton = MOUSE_BUTTON_LEFT;
    }
    else if (fingers == 2) {
        self->dragButton = MOUSE_BUTTON_RIGHT;
    }
    if (const int button = self->dragButton; button != 0) {
        CsSendMouseButtonEvent(MOUSE_PRESS, button);
    }
    // Returning 0 keeps an SDL timer from firing again.
    return 0;
}

Uint32 SdlInputHandler::releaseLeftButtonTimerCallback(Uint32, void*)
{
    CsSendMouseButtonEvent(MOUSE_RELEASE, MOUSE_BUTTON_LEFT);
    return 0;
}

Uint32 SdlInputHandler::releaseRightButtonTimerCallback(Uint32, void*)
{
    CsSendMouseButtonEvent(MOUSE_RELEASE, MOUSE_BUTTON_RIGHT);
    return 0;
}
