/*
 * Turns SDL key events into the virtual-key messages sent to the host, and runs the local
 * shortcuts held under Ctrl+Alt+Shift. A press is first matched against the shortcuts; if none
 * takes it, its scancode is translated, recorded in keysDown and sent. The matching release
 * removes the record. raiseAllKeys uses those records to release whatever the host still holds,
 * which several shortcuts need because their own modifiers have usually been sent as pressed by
 * then.
 */
#include "input.h"

#include "streaming/session.h"

#include <Quorvalen.h>

#include <cstring>

namespace {

// One row maps a physical key to its host code. The flags tell apart keys that share a code:
// NONUSBACKSLASH and INTERNATIONAL1 both give 0xE2, but only the latter carries
// KEY_FLAG_ALTERNATE_KEY.
struct KeyTranslation {
    SDL_Scancode scancode;
    // Stored without KEY_CODE_MARKER, which is added only when sending.
    uint16_t code;
    uint8_t flags;
};

// Scancodes outside the letter, digit and function-key runs, with the
// Windows virtual-key code the host expects.
constexpr KeyTranslation k_KeyTable[] = {
    {SDL_SCANCODE_0, 0x30, 0},
    {SDL_SCANCODE_RETURN, 0x0D, 0},
    {SDL_SCANCODE_KP_ENTER, 0x0D, 0},
    {SDL_SCANCODE_ESCAPE, 0x1B, 0},
    {SDL_SCANCODE_BACKSPACE, 0x08, 0},
    {SDL_SCANCODE_TAB, 0x09, 0},
    {SDL_SCANCODE_SPACE, 0x20, 0},
    {SDL_SCANCODE_MINUS, 0xBD, 0},
    {SDL_SCANCODE_EQUALS, 0xBB, 0},
    {SDL_SCANCODE_LEFTBRACKET, 0xDB, 0},
    {SDL_SCANCODE_RIGHTBRACKET, 0xDD, 0},
    {SDL_SCANCODE_BACKSLASH, 0xDC, 0},
    {SDL_SCANCODE_SEMICOLON, 0xBA, 0},
    {SDL_SCANCODE_APOSTROPHE, 0xDE, 0},
    {SDL_SCANCODE_GRAVE, 0xC0, 0},
    {SDL_SCANCODE_COMMA, 0xBC, 0},
    {SDL_SCANCODE_PERIOD, 0xBE, 0},
    {SDL_SCANCODE_SLASH, 0xBF, 0},
    {SDL_SCANCODE_CAPSLOCK, 0x14, 0},
    {SDL_SCANCODE_PRINTSCREEN, 0x2C, 0},
    {SDL_SCANCODE_SCROLLLOCK, 0x91, 0},
    {SDL_SCANCODE_PAUSE, 0x13, 0},
    {SDL_SCANCODE_INSERT, 0x2D, 0},
    {SDL_SCANCODE_HOME, 0x24, 0},
    {SDL_SCANCODE_PAGEUP, 0x21, 0},
    {SDL_SCANCODE_DELETE, 0x2E, 0},
    {SDL_SCANCODE_END, 0x23, 0},
    {SDL_SCANCODE_PAGEDOWN, 0x22, 0},
    {SDL_SCANCODE_RIGHT, 0x27, 0},
    {SDL_SCANCODE_LEFT, 0x25, 0},
    {SDL_SCANCODE_DOWN, 0x28, 0},
    {SDL_SCANCODE_UP, 0x26, 0},
    {SDL_SCANCODE_NUMLOCKCLEAR, 0x90, 0},
    {SDL_SCANCODE_KP_DIVIDE, 0x6F, 0},
    {SDL_SCANCODE_KP_MULTIPLY, 0x6A, 0},
    {SDL_SCANCODE_KP_MINUS, 0x6D, 0},
    {SDL_SCANCODE_KP_PLUS, 0x6B, 0},
    {SDL_SCANCODE_KP_0, 0x60, 0},
    {SDL_SCANCODE_KP_PERIOD, 0x6E, 0},
    {SDL_SCANCODE_NONUSBACKSLASH, 0xE2, 0},
    {SDL_SCANCODE_APPLICATION, 0x5D, 0},
    {SDL_SCANCODE_EXECUTE, 0x2B, 0},
    {SDL_SCANCODE_HELP, 0x2F, 0},
    {SDL_SCANCODE_SELECT, 0x29, 0},
    {SDL_SCANCODE_KP_COMMA, 0x6C, 0},
    {SDL_SCANCODE_INTERNATIONAL1, 0xE2, KEY_FLAG_ALTERNATE_KEY},
    {SDL_SCANCODE_INTERNATIONAL3, 0xDC, KEY_FLAG_ALTERNATE_KEY},
    {SDL_SCANCODE_LANG1, 0x1C, 0},
    {SDL_SCANCODE_LANG2, 0x1D, 0},
    {SDL_SCANCODE_CLEAR, 0x0C, 0},
    {SDL_SCANCODE_LCTRL, 0xA2, 0},
    {SDL_SCANCODE_LSHIFT, 0xA0, 0},
    {SDL_SCANCODE_LALT, 0xA4, 0},
    {SDL_SCANCODE_LGUI, 0x5B, 0},
    {SDL_SCANCODE_RCTRL, 0xA3, 0},
    {SDL_SCANCODE_RSHIFT, 0xA1, 0},
    {SDL_SCANCODE_RALT, 0xA5, 0},
    {SDL_SCANCODE_RGUI, 0x5C, 0},
    {SDL_SCANCODE_AC_SEARCH, 0xAA, 0},
    {SDL_SCANCODE_AC_HOME, 0xAC, 0},
    {SDL_SCANCODE_AC_BACK, 0xA6, 0},
    {SDL_SCANCODE_AC_FORWARD, 0xA7, 0},
    {SDL_SCANCODE_AC_STOP, 0xA9, 0},
    {SDL_SCANCODE_AC_REFRESH, 0xA8, 0},
    {SDL_SCANCODE_AC_BOOKMARKS, 0xAB, 0},
};

// Ends the stream through the event queue rather than directly, so the quit is handled like one
// from SDL itself. SDL copies the event, so a local is enough.
void pushQuit()
{
    SDL_Event quit = {};
    quit.type = SDL_QUIT;
    quit.quit.timestamp = SDL_GetTicks();
    SDL_PushEvent(&quit);
}

} // namespace

// Contiguous scancode runs are converted by adding a constant, the rest by a linear search of the
// table. When it returns false, code is left unchanged and flags is 0, so callers must check the
// result before using code.
bool SdlInputHandler::translateScancode(SDL_Scancode scancode, uint16_t& code, uint8_t& flags)
{
    flags = 0;
    if (scancode >= SDL_SCANCODE_A && scancode <= SDL_SCANCODE_Z) {
        // SDL numbers A as 4, so 4 + 61 = 65 (0x41), and Z follows as 29 + 61 = 90 (0x5A).
        code = static_cast<uint16_t>(scancode + 61);
        return true;
    }
    // 0 is left to the table: SDL places it after 9, as 39, while its virtual-key code 0x30 comes
    // before that of 1. For 1 the sum is 30 + 19 = 49 (0x31).
    if (scancode >= SDL_SCANCODE_1 && scancode <= SDL_SCANCODE_9) {
        code = static_cast<uint16_t>(scancode + 19);
        return true;
    }
    if (scancode >= SDL_SCANCODE_F1 && scancode <= SDL_SCANCODE_F12) {
        // F1 is 58 + 54 = 112 (0x70) and F12 is 69 + 54 = 123 (0x7B).
        code = static_cast<uint16_t>(scancode + 54);
        return true;
    }
    // Keypad 0 follows keypad 9 in SDL's order, so it too comes from the table. Keypad 1 gives 89
    // + 8 = 97 (0x61).
    if (scancode >= SDL_SCANCODE_KP_1 && scancode <= SDL_SCANCODE_KP_9) {
        code = static_cast<uint16_t>(scancode + 8);
        return true;
    }
    // F13 needs its own offset because SDL's numbering has a gap after F12: 104 + 20 = 124 (0x7C),
    // directly after F12's 0x7B.
    if (scancode >= SDL_SCANCODE_F13 && scancode <= SDL_SCANCODE_F24) {
        code = static_cast<uint16_t>(scancode + 20);
        return true;
    }
    for (const KeyTranslation& entry : k_KeyTable) {
        if (entry.scancode == scancode) {
            code = entry.code;
            flags = entry.flags;
            return true;
        }
    }
    return false;
}

// Auto-repeats are dropped, so the host gets one press for each time a key goes down. A press that
// triggers a shortcut returns early and is neither sent nor recorded.
void SdlInputHandler::handleKeyEvent(SDL_KeyboardEvent* event)
{
    if (event->repeat) {
        return;
    }

    const Uint16 mod = event->keysym.mod;
    // Either the left or the right key of each pair counts. Only presses are tested, so a release
    // never triggers a shortcut a second time.
    if (event->state == SDL_PRESSED && (mod & KMOD_CTRL) != 0 && (mod & KMOD_ALT) != 0 && (mod & KMOD_SHIFT) != 0) {
        // The letter as the layout names it wins; its physical position
        // decides only when no letter matches.
        for (const SpecialKeyCombo& combo : specialKeyCombos) {
            // A disabled shortcut is skipped in both passes, and its key then goes to the host
            // like any other.
            if (combo.enabled && combo.keyCode == event->keysym.sym) {
                performSpecialKeyCombo(combo.keyCombo);
                return;
            }
        }
        for (const SpecialKeyCombo& combo : specialKeyCombos) {
            if (combo.enabled && combo.scanCode == event->keysym.scancode) {
                performSpecialKeyCombo(combo.keyCombo);
                return;
            }
        }
    }

    // Read once, so the Meta modifier and the GUI keys themselves follow the same decision within
    // one event.
    const bool systemKeys = isSystemKeyCaptureActive();
    uint8_t modifiers = 0;
    if ((mod & KMOD_SHIFT) != 0) {
        modifiers |= KEY_MODIFIER_SHIFT;
    }
    if ((mod & KMOD_CTRL) != 0) {
        modifiers |= KEY_MODIFIER_CTRL;
    }
    if ((mod & KMOD_ALT) != 0) {
        modifiers |= KEY_MODIFIER_ALT;
    }
    if ((mod & KMOD_GUI) != 0 && systemKeys) {
        modifiers |= KEY_MODIFIER_META;
    }

    uint16_t code = 0;
    uint8_t flags = 0;
    if (!translateScancode(event->keysym.scancode, code, flags)) {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Unhandled button event: %d", event->keysym.scancode);
        return;
    }
    if ((event->keysym.scancode == SDL_SCANCODE_LGUI || event->keysym.scancode == SDL_SCANCODE_RGUI) && !systemKeys) {
        // The desktop keeps its own keys.
        return;
    }

    // Recorded only after the filters above, so keysDown holds nothing that was withheld from the
    // host. Erasing an absent key does nothing, as when a shortcut's letter is released.
    const HeldKey key(code, flags);
    if (event->state == SDL_PRESSED) {
        keysDown.insert(key);
    }
    else {
        keysDown.erase(key);
    }

    CsSendKeyboardEvent2(static_cast<short>(code | KEY_CODE_MARKER),
                         event->state == SDL_PRESSED ? KEY_PRESS : KEY_RELEASE, modifiers, flags);
}

// Releases are sent with no modifiers, and the set is emptied afterwards, so a second call sends
// nothing.
void SdlInputHandler::raiseAllKeys()
{
    if (keysDown.empty()) {
        return;
    }
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Raising %d keys", static_cast<int>(keysDown.size()));
    // Each key is released exactly as it was pressed (marker and flags), or
    // the host would release a different key than the one it holds.
    for (const HeldKey& key : keysDown) {
        CsSendKeyboardEvent2(static_cast<short>(key.first | KEY_CODE_MARKER), KEY_RELEASE, 0, key.second);
    }
    keysDown.clear();
}

// Runs a shortcut locally; nothing tells the host which one was used. Those that need a session do
// nothing to it when none is active.
void SdlInputHandler::performSpecialKeyCombo(KeyCombo combo)
{
    switch (combo) {
    case KeyComboQuit:
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Detected quit key combo");
        pushQuit();
        break;

    case KeyComboToggleMouseCapture:
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Detected mouse capture toggle combo");
        setCaptureActive(!isCaptureActive());
        raiseAllKeys();
        break;

    case KeyComboToggleFullScreen:
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Detected full-screen toggle combo");
        if (Session::ActiveRef session = Session::active()) {
            session->toggleFullscreen();
        }
        raiseAllKeys();
        break;

    case KeyComboToggleStatsOverlay:
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Detected stats toggle combo");
        if (Session::ActiveRef session = Session::active()) {
            Overlay::OverlayManager& overlays = session->getOverlayManager();
            overlays.setOverlayState(Overlay::OverlayPerformanceStats,
                                     !overlays.isOverlayEnabled(Overlay::OverlayPerformanceStats));
        }
        break;

    case KeyComboToggleMouseMode:
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Detected mouse mode toggle combo");
        // Capture is dropped before the mode flips and taken again after it, so it is set up anew
        // under the new mode. Capture ends up requested even if it was off before.
        setCaptureActive(false);
        absoluteMouseMode = !absoluteMouseMode;
        setCaptureActive(true);
        break;

    case KeyComboToggleCursor:
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Detected show mouse combo");
        // In relative mode SDL keeps the cursor hidden, so the flag is left alone there.
        if (SDL_GetRelativeMouseMode()) {
            SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Cursor can only be shown in remote desktop mouse mode");
            break;
        }
        cursorShownWhileCaptured = cursorShownWhileCaptured == 0 ? 1 : 0;
        SDL_ShowCursor(cursorShownWhileCaptured);
        break;

    case KeyComboMinimize:
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Detected minimize combo");
        if (window != nullptr) {
            SDL_MinimizeWindow(window);
        }
        break;

    case KeyComboPasteText: {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Detected type clipboard text combo");
        // The shortcut's modifiers are still held on the host; they are released first so that
        // they don't combine with the pasted text.
        raiseAllKeys();
        // SDL allocates this copy, and it is freed below once the text has been sent.
        char* text = SDL_HasClipboardText() ? SDL_GetClipboardText() : nullptr;
        if (text == nullptr) {
            SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "No text in clipboard to paste!");
            break;
        }
        // CR LF becomes LF; a lone CR stays.
        size_t out = 0;
        // Compacts in place, which works because out never passes in. The look-ahead reads the
        // terminator at the furthest. For "a", CR, LF, "b" the CR is skipped, leaving three
        // characters and out = 3.
        for (size_t in = 0; text[in] != '\0'; in++) {
            if (text[in] == '\r' && text[in + 1] == '\n') {
                continue;
            }
            text[out++] = text[in];
        }
        text[out] = '\0';
        CsSendUtf8TextEvent(text, static_cast<uint32_t>(out));
        SDL_free(text);
        break;
    }

    case KeyComboTogglePointerRegionLock:
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Detected pointer region lock toggle combo");
        pointerRegionLockActive = !pointerRegionLockActive;
        // Marks the lock state as the user's own choice; both fields are set before the update
        // that follows.
        pointerRegionLockToggledByUser = true;
        updatePointerRegionLock();
        break;

    case KeyComboQuitAndExit:
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Detected quitAndExit key combo");
        if (Session::ActiveRef session = Session::active()) {
            // Set before the quit event is queued, so the flag is already in place when that event
            // is handled.
            session->setShouldExit(true);
        }
        pushQuit();
        break;

    case KeyComboToggleKeyboardGrab:
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Detected keyboard grab toggle combo");
        // Toggles on what is in effect now, not on the stored mode. A mode other than these two is
        // therefore overwritten, and repeating the shortcut doesn't bring it back.
        captureSysKeysMode =
            isSystemKeyCaptureActive() ? StreamingPreferences::CSK_OFF : StreamingPreferences::CSK_ALWAYS;
        updateKeyboardGrabState();
        break;

    case KeyComboMax:
        break;
    }
}
