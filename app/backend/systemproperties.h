#pragma once

#include <QList>
#include <QObject>
#include <QRect>
#include <QSize>
#include <QThread>

#include <mutex>

#include <SDL.h>

class SystemProperties;

// Runs the decoder probe on a thread of its own, with the test window that
// the main thread made before it started.
class SystemPropertyQueryThread : public QThread
{
    Q_OBJECT

public:
    explicit SystemPropertyQueryThread(SystemProperties* owner);

    // What the probe found. Under a lock even though it is read only after
    // the thread has ended: the end is seen through Qt's own wait, which the
    // race checker cannot see.
    struct Results {
        bool hasHardwareAcceleration = true;
        bool rendererAlwaysFullScreen = false;
        QSize maximumResolution;
        bool supportsHdr = true;
    };
    Results results();

protected:
    void run() override;

private:
    SystemProperties* m_Owner;
    std::mutex m_ResultsLock;
    Results m_Results;
};

// Facts about the machine for the pages: fixed ones, the displays, joysticks
// that look like unmapped gamepads and what the video decoder can do (found
// by an asynchronous probe).
class SystemProperties : public QObject
{
    Q_OBJECT

    Q_PROPERTY(bool isRunningWayland MEMBER isRunningWayland CONSTANT)
    Q_PROPERTY(bool isDarwin MEMBER isDarwin CONSTANT)
    Q_PROPERTY(bool hasDesktopEnvironment MEMBER hasDesktopEnvironment CONSTANT)
    Q_PROPERTY(bool hasBrowser MEMBER hasBrowser CONSTANT)
    Q_PROPERTY(bool hasDiscordIntegration MEMBER hasDiscordIntegration CONSTANT)
    Q_PROPERTY(bool usesMaterial3Theme MEMBER usesMaterial3Theme CONSTANT)
    Q_PROPERTY(QString versionString MEMBER versionString CONSTANT)
    Q_PROPERTY(bool hasHardwareAcceleration MEMBER hasHardwareAcceleration NOTIFY hasHardwareAccelerationChanged)
    Q_PROPERTY(bool rendererAlwaysFullScreen MEMBER rendererAlwaysFullScreen NOTIFY rendererAlwaysFullScreenChanged)
    Q_PROPERTY(QString unmappedGamepads MEMBER unmappedGamepads NOTIFY unmappedGamepadsChanged)
    Q_PROPERTY(QSize maximumResolution MEMBER maximumResolution NOTIFY maximumResolutionChanged)
    Q_PROPERTY(bool supportsHdr MEMBER supportsHdr NOTIFY supportsHdrChanged)

    friend class SystemPropertyQueryThread;

public:
    SystemProperties();
    ~SystemProperties() override;

    // Starts the probe once: the unmapped-gamepad query, the display lists
    // and the decoder probe on its thread.
    Q_INVOKABLE void startAsyncLoad();

    // Waits for a running probe and applies its results before returning, so
    // SDL's video subsystem is free for the caller (a stream) afterwards.
    Q_INVOKABLE void waitForAsyncLoad();

    // Rebuilds the display lists. While a probe runs they keep what was read
    // just before it started and are read again once it has ended: the probe
    // thread uses SDL's video subsystem, which is not for two threads at once.
    Q_INVOKABLE void refreshDisplays();

    Q_INVOKABLE QRect getNativeResolution(int displayIndex);
    Q_INVOKABLE QRect getSafeAreaResolution(int displayIndex);
    Q_INVOKABLE int getRefreshRate(int displayIndex);

    // Displays larger than this in either direction are not listed.
    static constexpr int kMaxResolution = 8192;

    // A rate within 2 Hz of 60 or 30 counts as exactly that.
    static int normalizeRefreshRate(int rate);

signals:
    void hasHardwareAccelerationChanged();
    void rendererAlwaysFullScreenChanged();
    void unmappedGamepadsChanged();
    void maximumResolutionChanged();
    void supportsHdrChanged();

private slots:
    void updateDecoderProperties(bool hasHardwareAcceleration, bool rendererAlwaysFullScreen,
                                 QSize maximumResolution, bool supportsHdr);

private:
    bool probeRunning() const;
    void readDisplays();
    void releaseTestWindow();

    bool isRunningWayland;
    bool isDarwin;
    bool hasDesktopEnvironment;
    bool hasBrowser;
    bool hasDiscordIntegration;
    bool usesMaterial3Theme;
    QString versionString;
    bool hasHardwareAcceleration = true;
    bool rendererAlwaysFullScreen = false;
    QString unmappedGamepads;
    QSize maximumResolution = QSize(0, 0);
    bool supportsHdr = true;

    SystemPropertyQueryThread* queryThread = nullptr;
    SDL_Window* testWindow = nullptr;
    // The probe's results were applied (by the queued call or by
    // waitForAsyncLoad, whichever comes first).
    bool m_ProbeApplied = false;
    // refreshDisplays was asked for while the probe ran.
    bool m_DisplayRefreshPending = false;

    QList<QRect> nativeResolutions;
    QList<QRect> safeAreaResolutions;
    QList<int> refreshRates;
};
