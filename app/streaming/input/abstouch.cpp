/*
 * Turns SDL finger events from direct touch screens into input for the streaming host. Absolute
 * mode fits the finger into the video region and sends a touch or pen event if the host supports
 * them; otherwise the finger acts as a mouse, with a tap as a left click and a still hold as a
 * right press. That emulation relies on the last down and up events and one timer kept between
 * calls, so it needs a finger's events in their natural order.
 */
#include "input.h"

#include <Quorvalen.h>

#include <QByteArrayView>
#include <QtGlobal>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// SDL gives finger positions as fractions of the window, so a distance of 0.01 in a 1920x1080
// window is about 19 pixels across but 11 down.
float distance(float x1, float y1, float x2, float y2)
{
    return std::hypot(x1 - x2, y1 - y2);
}

} // namespace

void SdlInputHandler::handleTouchFingerEvent(SDL_TouchFingerEvent* event)
{
    // Trackpads and other indirect devices already move the pointer.
    if (touchQueries().getTouchDeviceType(event->touchId) != SDL_TOUCH_DEVICE_DIRECT) {
        return;
    }
    if (absoluteTouchMode) {
        handleAbsoluteFingerEvent(event);
    }
    else {
        handleRelativeFingerEvent(event);
    }
}

void SdlInputHandler::handleAbsoluteFingerEvent(SDL_TouchFingerEvent* event)
{
    // The type selection below treats whatever is neither down nor up as a move, so other events
    // must stop here.
    if (event->type != SDL_FINGERDOWN && event->type != SDL_FINGERUP && event->type != SDL_FINGERMOTION) {
        return;
    }
    if (window == nullptr) {
        return;
    }
    int windowWidth = 0;
    int windowHeight = 0;
    SDL_GetWindowSize(window, &windowWidth, &windowHeight);
    SDL_Rect region;
    if (!getVideoRegion(windowWidth, windowHeight, region)) {
        // No area to place a touch in.
        return;
    }
    // A touch on the bars around the video moves to its nearest edge. With a 1080-pixel-high
    // region at y 60 in a 1200-pixel-high window, 0 becomes pixel 60 and is sent as 0.0, while 0.5
    // becomes 600 and stays 0.5.
    const int x = std::clamp(static_cast<int>(event->x * windowWidth), region.x, region.x + region.w);
    const int y = std::clamp(static_cast<int>(event->y * windowHeight), region.y, region.y + region.h);

    uint32_t pointerId;
    // Ids that fit 32 bits pass unchanged. Larger or negative ones are reduced to a 16-bit
    // checksum, which is the same for each event of one finger, so the host can follow it.
    if ((static_cast<uint64_t>(event->fingerId) >> 32) == 0) {
        pointerId = static_cast<uint32_t>(event->fingerId);
    }
    else {
        char bytes[sizeof(event->fingerId)];
        memcpy(bytes, &event->fingerId, sizeof(bytes));
        pointerId = qChecksum(QByteArrayView(bytes, sizeof(bytes)), Qt::ChecksumIso3309);
    }

    if ((CsGetHostFeatureFlags() & HOST_FEATURE_TOUCH_AND_PEN) == 0) {
        emulateAbsoluteFingerEvent(event);
        return;
    }

    const uint8_t type = event->type == SDL_FINGERDOWN ? TOUCH_DOWN : event->type == SDL_FINGERUP ? TOUCH_UP
                                                                                                 : TOUCH_MOVE;
    const float normalizedX = static_cast<float>(x - region.x) / static_cast<float>(region.w);
    const float normalizedY = static_cast<float>(y - region.y) / static_cast<float>(region.h);

    const TouchDeviceQueries& touch = touchQueries();
    // A pen is recognised only by its device being named exactly "pen"; a null name or an unlisted
    // device counts as touch.
    bool pen = false;
    const int devices = touch.getNumTouchDevices();
    for (int i = 0; i < devices; i++) {
        if (touch.getTouchDevice(i) == event->touchId) {
            const char* name = touch.getTouchName(i);
            pen = name != nullptr && strcmp(name, "pen") == 0;
            break;
        }
    }

    if (pen) {
        CsSendPenEvent(type, PEN_TOOL_PEN, 0, ROTATION_UNKNOWN, TILT_UNKNOWN, normalizedX, normalizedY,
                       event->pressure, 0, 0);
    }
    else {
        CsSendTouchEvent(type, pointerId, ROTATION_UNKNOWN, normalizedX, normalizedY, event->pressure, 0, 0);
    }
}

void SdlInputHandler::emulateAbsoluteFingerEvent(SDL_TouchFingerEvent* event)
{
    if (event->type == SDL_FINGERDOWN) {
        // The count includes the finger just put down, so 1 means it is alone. Further fingers
        // never become lastTouchDownEvent, and their later events are dropped below.
        if (touchQueries().getNumTouchFingers(event->touchId) > 1) {
            return;
        }
    }
    else if (event->fingerId != lastTouchDownEvent.fingerId) {
        return;
    }

    // Moving away from where the finger went down is no long press.
    if (distance(event->x, event->y, lastTouchDownEvent.x, lastTouchDownEvent.y) > 0.01f) {
        // The timer is started again only by the next finger down, so a drag keeps the left button
        // even if the finger returns.
        removeTimer(longPressTimer);
    }

    // A second tap close to the first, soon after it, lands where the first
    // did, so double clicks work with an unsteady finger.
    const bool doubleTap = event->type == SDL_FINGERDOWN &&
                           event->timestamp - lastTouchUpEvent.timestamp <= 250 &&
                           distance(event->x, event->y, lastTouchUpEvent.x, lastTouchUpEvent.y) <= 0.025f;
    if (!doubleTap && window != nullptr) {
        int windowWidth = 0;
        int windowHeight = 0;
        SDL_GetWindowSize(window, &windowWidth, &windowHeight);
        SDL_Rect region;
        if (getVideoRegion(windowWidth, windowHeight, region)) {
            const int x = std::clamp(static_cast<int>(event->x * windowWidth), region.x, region.x + region.w);
            const int y = std::clamp(static_cast<int>(event->y * windowHeight), region.y, region.y + region.h);
            CsSendMousePositionEvent(static_cast<short>(x - region.x), static_cast<short>(y - region.y),
                                     static_cast<short>(region.w), static_cast<short>(region.h));
        }
    }

    if (event->type == SDL_FINGERUP) {
        lastTouchUpEvent = *event;
        // After this the long press can no longer turn into a right press.
        removeTimer(longPressTimer);
        // Nothing records whether the long press fired, so both buttons are released.
        CsSendMouseButtonEvent(MOUSE_RELEASE, MOUSE_BUTTON_LEFT);
        CsSendMouseButtonEvent(MOUSE_RELEASE, MOUSE_BUTTON_RIGHT);
    }
    else if (event->type == SDL_FINGERDOWN) {
        lastTouchDownEvent = *event;
        removeTimer(longPressTimer);
        longPressTimer = addTimer(touchTimerIntervals().longPressMs, longPressTimerCallback, this);
        CsSendMouseButtonEvent(MOUSE_PRESS, MOUSE_BUTTON_LEFT);
    }
}

Uint32 SdlInputHandler::longPressTimerCallback(Uint32, void*)
{
    // Held still long enough: the press becomes a right-button hold, which
    // the lift releases.
    CsSendMouseButtonEvent(MOUSE_RELEASE, MOUSE_BUTTON_LEFT);
    // Pressed after the left release, so the two buttons are not held together.
    CsSendMouseButtonEvent(MOUSE_PRESS, MOUSE_BUTTON_RIGHT);
    // Zero tells SDL not to repeat the timer.
    return 0;
}
