#include "input.h"

// Nothing reaches the host from here yet.

SdlInputHandler::SdlInputHandler(StreamingPreferences&, int, int) {}

SdlInputHandler::~SdlInputHandler() = default;

void SdlInputHandler::setWindow(SDL_Window* window)
{
    this->window = window;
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

bool SdlInputHandler::isSystemKeyCaptureActive()
{
    return false;
}

void SdlInputHandler::performSpecialKeyCombo(KeyCombo) {}
void SdlInputHandler::handleMouseButtonEvent(SDL_MouseButtonEvent*) {}
void SdlInputHandler::handleMouseMotionEvent(SDL_MouseMotionEvent*) {}
void SdlInputHandler::handleMouseWheelEvent(SDL_MouseWheelEvent*) {}

bool SdlInputHandler::isMouseInVideoRegion(int, int, int, int)
{
    return false;
}

void SdlInputHandler::updatePointerRegionLock() {}
void SdlInputHandler::handleTouchFingerEvent(SDL_TouchFingerEvent*) {}

SdlInputHandler::TimerTicket SdlInputHandler::addTimer(Uint32, SDL_TimerCallback, void*)
{
    return 0;
}

void SdlInputHandler::removeTimer(TimerTicket& ticket)
{
    ticket = 0;
}

std::unique_lock<std::mutex> SdlInputHandler::lockTimerWork()
{
    static std::mutex lock;
    return std::unique_lock<std::mutex>(lock);
}

void SdlInputHandler::setTouchDeviceQueries(const TouchDeviceQueries*) {}
void SdlInputHandler::setTouchTimerIntervals(const TouchTimerIntervals&) {}
