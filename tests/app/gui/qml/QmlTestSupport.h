// What the interface's Qt Quick tests reach beyond the documents: the
// program's singletons, loopback hosts, the pages the browser was asked to
// open, how often the window quit (and with what status) or polling
// started, what was logged, and a gamepad plugged in.
#pragma once

#include "ControlHost.h"

#include <QObject>
#include <QQmlEngine>
#include <QStringList>
#include <QVariantList>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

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
