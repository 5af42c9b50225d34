/*
 * Turns SDL mouse events into host input messages while capture is on, and drops the mouse events
 * SDL derives from touches. Button presses and wheel turns go out one by one, whereas motion
 * waiting at the head of the queue is merged first. In relative mode the merged deltas are sent;
 * in absolute mode the position within the video region is sent, and two flags kept between
 * motions remember whether the pointer was inside and whether a drag that left still has a button
 * down. The pointer lock follows capture and the window's full-screen state.
 */
#include "input.h"

#include <Quorvalen.h>

#include <algorithm>
#include <climits>

namespace {

constexpr Uint32 k_AnyButtonMask =
    SDL_BUTTON_LMASK | SDL_BUTTON_MMASK | SDL_BUTTON_RMASK | SDL_BUTTON_X1MASK | SDL_BUTTON_X2MASK;

// Relative motion in steps that fit the 16-bit packet fields, so a large
// sum is neither wrapped nor cut short.
void sendRelativeMotion(int dx, int dy)
{
    while (dx != 0 || dy != 0) {
        // With dx 40000 and dy 5 the first step is (32767, 5) and the second (7233, 0). The lower
        // bound of -32767 treats both directions alike.
        const int stepX = std::clamp(dx, SHRT_MIN + 1, SHRT_MAX);
        const int stepY = std::clamp(dy, SHRT_MIN + 1, SHRT_MAX);
        CsSendMouseMoveEvent(static_cast<short>(stepX), static_cast<short>(stepY));
        dx -= stepX;
        dy -= stepY;
    }
}

} // namespace

void SdlInputHandler::handleMouseButtonEvent(SDL_MouseButtonEvent* event)
{
    if (event->which == SDL_TOUCH_MOUSEID) {
        return;
    }

    // Capture begins on the release: starting it on the press would let the matching release
    // through to the host without its press.
    if (!isCaptureActive()) {
        // A click into the video only starts capture; the host sees none of it.
        if (event->state == SDL_RELEASED && event->button == SDL_BUTTON_LEFT &&
            isMouseInVideoRegion(event->x, event->y)) {
            setCaptureActive(true);
        }
        return;
    }

    // Only presses are stopped here. A button pressed on the video and let go outside still sends
    // its release, or it would stay down on the host.
    if (absoluteMouseMode && event->state == SDL_PRESSED && !isMouseInVideoRegion(event->x, event->y)) {
        // A press on the bars around the video is not the host's.
        return;
    }

    int button = event->button;
    if (button < SDL_BUTTON_LEFT || button > SDL_BUTTON_X2) {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Unhandled button event: %d", button);
        return;
    }
    if (swapMouseButtons) {
        if (button == SDL_BUTTON_LEFT) {
            button = SDL_BUTTON_RIGHT;
        }
        else if (button == SDL_BUTTON_RIGHT) {
            button = SDL_BUTTON_LEFT;
        }
    }

    CsSendMouseButtonEvent(event->state == SDL_PRESSED ? MOUSE_PRESS : MOUSE_RELEASE, button);
}

void SdlInputHandler::coalesceMouseMotion(int& x, int& y, int& xrel, int& yrel)
{
    // Only motion directly at the head of the queue is folded in: taking it
    // from behind a click would move the click to a later position.
    SDL_Event next;
    // The peek covers every event type, so it shows the true head of the queue; the second call
    // then removes that motion.
    while (SDL_PeepEvents(&next, 1, SDL_PEEKEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) == 1 &&
           next.type == SDL_MOUSEMOTION) {
        if (SDL_PeepEvents(&next, 1, SDL_GETEVENT, SDL_MOUSEMOTION, SDL_MOUSEMOTION) != 1) {
            break;
        }
        if (next.motion.which == SDL_TOUCH_MOUSEID) {
            continue;
        }
        // The newest position wins while the deltas add up: xrel 3 followed by queued 4 and -2
        // gives 5.
        x = next.motion.x;
        y = next.motion.y;
        xrel += next.motion.xrel;
        yrel += next.motion.yrel;
    }
}

void SdlInputHandler::handleMouseMotionEvent(SDL_MouseMotionEvent* event)
{
    if (event->which == SDL_TOUCH_MOUSEID || !isCaptureActive()) {
        return;
    }

    int x = event->x;
    int y = event->y;
    int xrel = event->xrel;
    int yrel = event->yrel;
    coalesceMouseMotion(x, y, xrel, yrel);

    if (!absoluteMouseMode) {
        sendRelativeMotion(xrel, yrel);
        return;
    }

    int windowWidth = 0;
    int windowHeight = 0;
    if (window != nullptr) {
        SDL_GetWindowSize(window, &windowWidth, &windowHeight);
    }
    SDL_Rect region;
    const bool haveRegion = getVideoRegion(windowWidth, windowHeight, region);
    const bool inRegion = haveRegion && x >= region.x && x <= region.x + region.w && y >= region.y &&
                          y <= region.y + region.h;

    const Uint32 buttons = SDL_GetMouseState(nullptr, nullptr);
    // Tested before the send below, so once the last button is up outside the region, motion out
    // there no longer reaches the host.
    if ((buttons & k_AnyButtonMask) == 0 && pendingButtonsUpAfterRegionLeave) {
        if (manualMouseCapture) {
            SDL_CaptureMouse(SDL_FALSE);
        }
        pendingButtonsUpAfterRegionLeave = false;
    }

    // Besides motion inside, the first motion outside is sent, which leaves the host pointer at
    // the edge, and so is a drag out of the region until its buttons are up.
    if (haveRegion && (inRegion || mouseWasInVideoRegion || pendingButtonsUpAfterRegionLeave)) {
        // Off the video the position sticks to its edge.
        const int sentX = std::clamp(x - region.x, 0, region.w);
        const int sentY = std::clamp(y - region.y, 0, region.h);
        // The region's size goes along as the scale: with region.x 240 and width 1440, x 100 is
        // sent as 0 of 1440 and x 960 as 720 of 1440.
        CsSendMousePositionEvent(static_cast<short>(sentX), static_cast<short>(sentY),
                                 static_cast<short>(region.w), static_cast<short>(region.h));
    }

    if (inRegion != mouseWasInVideoRegion) {
        if (inRegion) {
            SDL_ShowCursor(cursorShownWhileCaptured != 0 ? SDL_ENABLE : SDL_DISABLE);
        }
        else {
            SDL_ShowCursor(SDL_ENABLE);
            if ((buttons & k_AnyButtonMask) != 0) {
                pendingButtonsUpAfterRegionLeave = true;
            }
        }
    }
    mouseWasInVideoRegion = inRegion;
}

void SdlInputHandler::handleMouseWheelEvent(SDL_MouseWheelEvent* event)
{
    if (event->which == SDL_TOUCH_MOUSEID || !isCaptureActive()) {
        return;
    }

    if (absoluteMouseMode) {
        int x = 0;
        int y = 0;
        SDL_GetMouseState(&x, &y);
        if (!isMouseInVideoRegion(x, y)) {
            return;
        }
    }

    // A free-spinning wheel reports many notches at once; one notch per
    // event is what the host gets.
    auto amount = [this](float precise) {
        if (reverseScrollDirection) {
            precise = -precise;
        }
        // A value of 3.0 becomes 1.0, while 0.25 stays and sends a quarter of
        // SCROLL_UNITS_PER_NOTCH, cut to a whole number.
        precise = std::clamp(precise, -1.0f, 1.0f);
        return static_cast<short>(precise * SCROLL_UNITS_PER_NOTCH);
    };
    if (event->preciseY != 0.0f) {
        CsSendHighResScrollEvent(amount(event->preciseY));
    }
    if (event->preciseX != 0.0f) {
        CsSendHighResHScrollEvent(amount(event->preciseX));
    }
}

void SdlInputHandler::updatePointerRegionLock()
{
    if (window == nullptr || SDL_GetRelativeMouseMode()) {
        return;
    }

    if (!pointerRegionLockToggledByUser) {
        const Uint32 flags = SDL_GetWindowFlags(window);
        // SDL_WINDOW_FULLSCREEN_DESKTOP contains the SDL_WINDOW_FULLSCREEN bit, so all its bits
        // are compared. In this mode the pointer is locked only when there is no second display to
        // reach.
        if ((flags & SDL_WINDOW_FULLSCREEN_DESKTOP) == SDL_WINDOW_FULLSCREEN_DESKTOP) {
            pointerRegionLockActive = SDL_GetNumVideoDisplays() == 1;
        }
        else {
            pointerRegionLockActive = (flags & SDL_WINDOW_FULLSCREEN) != 0;
        }
    }

    SDL_Rect region;
    int windowWidth = 0;
    int windowHeight = 0;
    SDL_GetWindowSize(window, &windowWidth, &windowHeight);
    if (isCaptureActive() && pointerRegionLockActive && getVideoRegion(windowWidth, windowHeight, region)) {
        SDL_SetWindowMouseRect(window, &region);
    }
    else {
        // The null rectangle lifts a lock set by an earlier call, for instance after capture has
        // ended.
        SDL_SetWindowMouseRect(window, nullptr);
    }
}
