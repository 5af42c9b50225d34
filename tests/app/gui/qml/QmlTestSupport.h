// What the interface's Qt Quick tests reach beyond the documents: the
// program's singletons, loopback hosts (also paired ones with applications
// and their art), the pages the browser was asked to open, how often the
// window quit (and with what status) or polling started, what was logged,
// a gamepad plugged in and its buttons, the displays SDL sees, and a host
// announced over mDNS in the run's private network.
#pragma once

#include "AvahiPeer.h"
#include "ControlHost.h"
#include "XvfbServer.h"

#include <QObject>
#include <QQmlEngine>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariantList>
#include <QVariantMap>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <SDL.h>

// What a paired host serves beyond the defaults: its applications and the
// art of each, shared with the host's request handlers (its threads).
struct PairedHostState {
    struct App {
        int id = 0;
        QString name;
        bool appCollectorGame = false;
    };
    enum class ArtKind { Missing, Image, Garbage };
    struct Art {
        ArtKind kind = ArtKind::Missing;
        int width = 0;
        int height = 0;
        bool held = false;
    };

    std::mutex mutex;
    std::condition_variable released;
    std::vector<App> apps;
    std::map<int, Art> art;
    bool artReleased = false;
};

class QmlTestSupport : public QObject {
    Q_OBJECT
    Q_PROPERTY(int quitCount READ quitCount NOTIFY quitCountChanged)
    // The status of every end the documents asked for, in order: 0 for
    // Qt.quit(), the code for Qt.exit(code).
    Q_PROPERTY(QVariantList exitCodes READ exitCodes NOTIFY exitCodesChanged)
    // The run is in a network namespace of its own (QV_QML_PRIVATE_NETWORK=1
    // asked for one and the machine allowed it); mDNS only runs there.
    Q_PROPERTY(bool privateNetwork READ privateNetwork CONSTANT)
    // The buttons of the plugged gamepad by name, for setGamepadButton: "a",
    // "b", "x", "y", "back", "guide", "start", "leftStick", "rightStick",
    // "leftShoulder", "rightShoulder", "dpadUp", "dpadDown", "dpadLeft",
    // "dpadRight" (SDL's game controller button numbers).
    Q_PROPERTY(QVariantMap gamepadButtons READ gamepadButtons CONSTANT)

public:
    explicit QmlTestSupport(const QString& browserLog);
    ~QmlTestSupport() override;

    int quitCount() const { return m_QuitCount; }
    void countQuit();
    QVariantList exitCodes() const { return m_ExitCodes; }
    bool privateNetwork() const;
    QVariantMap gamepadButtons() const;
    void recordExit(int code);
    void setEngine(QQmlEngine* engine) { m_Engine = engine; }

    // A root-context property of the documents' engine (the verb's page and
    // its launcher, as the program sets them).
    Q_INVOKABLE void setRootProperty(const QString& name, const QVariant& value) const;

    // A loopback host that names itself `name` with the unique id `uuid`;
    // returns the address to add it by, or an empty text.
    Q_INVOKABLE QString startHost(const QString& name, const QString& uuid);
    // Pairing requests to the host at `address` wait until released, then
    // are refused as from a client the host does not know.
    Q_INVOKABLE bool holdPairing(const QString& address);
    Q_INVOKABLE void releasePairing();
    // The host stops answering.
    Q_INVOKABLE void stopHost(const QString& address);

    // A loopback host named `name` with the unique id `uuid` that knows this
    // client as paired, written into the stored host list with its
    // certificate pinned: a host manager made afterwards (on the documents'
    // first use of it) lists it and finds it paired. It refuses to start
    // streams, and serves no art until told. Returns its address or "".
    Q_INVOKABLE QString startPairedHost(const QString& name, const QString& uuid);
    // The applications a paired host lists from now on: maps of "id",
    // "name" and, optionally, "collector" (an app-collector game).
    Q_INVOKABLE void setHostApps(const QString& address, const QVariantList& apps);
    Q_INVOKABLE void setRunningGame(const QString& address, int appId);
    // An application's art: an image of width x height, bytes that are no
    // image, or none at all (404). Held art is served once released.
    Q_INVOKABLE void setAppArt(const QString& address, int appId, int width, int height);
    Q_INVOKABLE void holdAppArt(const QString& address, int appId, int width, int height);
    Q_INVOKABLE void setAppArtGarbage(const QString& address, int appId);
    Q_INVOKABLE void setAppArtMissing(const QString& address, int appId);
    Q_INVOKABLE void releaseAppArt();
    // The host forgets this client's pairing.
    Q_INVOKABLE void unpairHost(const QString& address);
    // The host at `address` as if paired (the record of `uuid` pins its
    // certificate), then given a certificate of its own (its host software
    // reinstalled): its identity changed. False when either is unknown.
    Q_INVOKABLE bool reinstallHost(QObject* computerManager, const QString& uuid, const QString& address);
    // The value of one parameter of every request for `command` (path
    // without '/') the host has had, in order.
    Q_INVOKABLE QStringList requestsFor(const QString& address, const QString& command,
                                        const QString& parameter) const;
    // Waits until the art downloads have ended and their outcomes reached
    // this thread; false when the time ran out.
    Q_INVOKABLE bool finishArtDownloads() const;

    // The host manager's record of a host: "found", "online", "paired",
    // "currentGame" and "apps" (maps of "id", "name", "hidden",
    // "directLaunch", "collector").
    Q_INVOKABLE QVariantMap hostRecord(QObject* computerManager, const QString& uuid) const;
    // Sets an application's client-side marks in the record, as the user
    // would have left them, and has the manager announce and save them.
    Q_INVOKABLE bool setAppMarks(QObject* computerManager, const QString& uuid, int appId, bool hidden,
                                 bool directLaunch) const;
    // Deletes the host through the manager (which saves the list without it).
    Q_INVOKABLE bool forgetHost(QObject* computerManager, const QString& uuid) const;
    // Waits until the jobs of the shared pool (host deletions, quits) have
    // ended and what they posted reached this thread; false when the time
    // ran out.
    Q_INVOKABLE bool finishPoolTasks() const;
    // The unique ids in the stored host list.
    Q_INVOKABLE QStringList storedHostIds() const;
    // A top-level value of the settings store as its text, read afresh;
    // "<none>" when the store has no such key.
    Q_INVOKABLE QString storedValue(const QString& key) const;
    // The pages handed to the browser so far, one per call.
    Q_INVOKABLE QStringList browserOpens() const;
    // How often the host manager really started polling (its first reference).
    Q_INVOKABLE int pollingStarts() const;
    // Starts counting them; called once the test library has put its own
    // message handler in place, which the counting one hands messages on to.
    Q_INVOKABLE void countPollingStarts() const;
    // The log lines since counting started, as "info: ", "warning: " or
    // "critical: " and the text.
    Q_INVOKABLE QStringList loggedLines() const;
    // The objects below `parent` (not only items) named `name`, in order.
    Q_INVOKABLE QVariantList childrenNamed(QObject* parent, const QString& name) const;
    // A game controller SDL sees from now on, until unplugged.
    Q_INVOKABLE bool plugGamepad();
    Q_INVOKABLE void unplugGamepad();
    // Presses or releases a button of the plugged gamepad (a number of
    // gamepadButtons), then lets the event loop run until the gamepad
    // navigation's poll has taken the change (it turns it into a key for the
    // focused window right there). False without a gamepad, or when no poll
    // took it within 5 s: navigation disabled or the window not focused.
    // A poll that has just (re)started drops what came before it, as it
    // does for a person's presses.
    Q_INVOKABLE bool setGamepadButton(int button, bool pressed);

    // The displays SDL sees from its next video start on (the display list
    // of SystemProperties is read again by refreshDisplays): an Xvfb with
    // one screen per entry, "WxH" texts, in order. They report 0 Hz. The
    // program's windows stay where they are; the process's DISPLAY (also for
    // programs it runs) names the new server until useDefaultDisplay. SDL
    // reads DISPLAY when its video starts: while something holds SDL's video
    // (the decoder probe of SystemProperties.startAsyncLoad, until it ends)
    // the change waits for that. Returns "" or why not.
    Q_INVOKABLE QString useDisplays(const QStringList& screens);
    // The same with one display of `size` ("WxH") that runs at `hz` (Xorg
    // with the dummy driver; needs root). Returns "" or why not.
    Q_INVOKABLE QString useRefreshRate(int hz, const QString& size = QStringLiteral("1920x1080"));
    // Back to the X server the windows are on. The servers started are
    // stopped once SDL's video is down (at the latest at the end).
    Q_INVOKABLE void useDefaultDisplay();

    // Announces a GameStream host ("_nvstream._tcp") named `name` on `port`
    // over mDNS (avahi-daemon), replacing any announced before; only in the
    // private network, and once avahi has announced it. Returns "" or why not.
    Q_INVOKABLE QString publishHost(const QString& name, int port);
    // Withdraws it (avahi says goodbye); false when none was announced.
    Q_INVOKABLE bool withdrawHost();
    // A key press and release for the window, as the gamepad navigation
    // sends it (keys without text, which the test library cannot send).
    Q_INVOKABLE void sendKey(QObject* window, int key) const;

signals:
    void quitCountChanged();
    void exitCodesChanged();

private:
    QString m_BrowserLog;
    int m_QuitCount = 0;
    QVariantList m_ExitCodes;
    QQmlEngine* m_Engine = nullptr;
    int m_Gamepad = -1;
    // Our own reference to the pad, through which its buttons are set.
    SDL_Joystick* m_GamepadJoystick = nullptr;

    // An X server for SDL and the directory it runs in (Xorg's files).
    struct SdlDisplay {
        std::unique_ptr<QTemporaryDir> dir;
        std::unique_ptr<streamtest::XvfbServer> server;
    };
    QString useSdlDisplay(SdlDisplay display);
    void stopIdleDisplays();
    QByteArray m_MainDisplay;
    // The one DISPLAY names, if any, and those left that SDL may still be
    // connected to.
    std::vector<SdlDisplay> m_SdlDisplays;
    std::unique_ptr<mdnstest::AvahiPeer> m_Avahi;
    testhost::ControlHost* hostAt(const QString& address) const;
    std::shared_ptr<PairedHostState> pairedStateAt(const QString& address) const;
    void setArt(const QString& address, int appId, PairedHostState::Art art);

    std::map<QString, std::shared_ptr<PairedHostState>> m_PairedHosts;

    std::map<QString, std::unique_ptr<testhost::ControlHost>> m_Hosts;
    std::mutex m_PairingMutex;
    std::condition_variable m_PairingReleased;
    bool m_PairingHeld = false;
};

class QmlTestSetup : public QObject {
    Q_OBJECT

public:
    explicit QmlTestSetup(const QString& browserLog) : m_BrowserLog(browserLog) {}

public slots:
    void applicationAvailable();
    void qmlEngineAvailable(QQmlEngine* engine);
    void cleanupTestCase();

private:
    QString m_BrowserLog;
    QmlTestSupport* m_Support = nullptr;
};
