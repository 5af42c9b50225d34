// What the interface's Qt Quick tests reach beyond the documents: the
// program's singletons, loopback hosts (also paired ones with applications
// and their art), the pages the browser was asked to open, how often the
// window quit (and with what status) or polling started, what was logged,
// and a gamepad plugged in.
#pragma once

#include "ControlHost.h"

#include <QObject>
#include <QQmlEngine>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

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

public:
    explicit QmlTestSupport(const QString& browserLog) : m_BrowserLog(browserLog) {}
    ~QmlTestSupport() override;

    int quitCount() const { return m_QuitCount; }
    void countQuit();
    QVariantList exitCodes() const { return m_ExitCodes; }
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
