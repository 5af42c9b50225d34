#pragma once

#include <QEvent>
#include <QList>
#include <QObject>

#include <SDL.h>

class QTimer;
class StreamingPreferences;

// Drives the pages with a gamepad: while enabled and while the main window
// has focus, polls SDL every 50 ms and turns controller buttons and the left
// stick into key events for the focused window, which the pages handle like
// the keyboard. A QML singleton; the stream page disables it while a stream
// owns the controllers.
class SdlGamepadKeyNavigation : public QObject
{
    Q_OBJECT

public:
    explicit SdlGamepadKeyNavigation(StreamingPreferences* prefs);
    ~SdlGamepadKeyNavigation() override;

    Q_INVOKABLE void enable();
    Q_INVOKABLE void disable();

    // The main window's "visible and active", whenever either changes.
    Q_INVOKABLE void notifyWindowFocus(bool hasFocus);

    // Settings mode: A gives Space and the D-pad's up and down give
    // Shift+Tab and Tab, so they walk the settings' controls.
    Q_INVOKABLE void setUiNavMode(bool settingsMode);

    // Devices SDL reports as game controllers.
    Q_INVOKABLE int getConnectedGamepads();

private slots:
    void onPollingTimerFired();

private:
    void updateTimerState();
    void sendKey(QEvent::Type type, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier);

    // A key handler disabled navigation or paused and restarted polling:
    // this poll must touch neither SDL's queue nor the controllers any more.
    bool pollInterrupted() const;

    StreamingPreferences* m_Prefs;
    QTimer* m_PollingTimer;
    QList<SDL_GameController*> m_Gamepads;
    bool m_Enabled = false;
    bool m_SettingsMode = false;
    bool m_FirstPoll = false;
    bool m_HasFocus = false;
    Uint32 m_LastAxisNavigationTime = 0;
};
