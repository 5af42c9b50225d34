// What the interface's Qt Quick tests reach beyond the documents: the
// program's singletons, loopback hosts, the pages the browser was asked to
// open, and how often the window quit or polling started.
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

public:
    explicit QmlTestSupport(const QString& browserLog) : m_BrowserLog(browserLog) {}
    ~QmlTestSupport() override;

    int quitCount() const { return m_QuitCount; }
    void countQuit();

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
    // A key press and release for the window, as the gamepad navigation
    // sends it (keys without text, which the test library cannot send).
    Q_INVOKABLE void sendKey(QObject* window, int key) const;

signals:
    void quitCountChanged();

private:
    QString m_BrowserLog;
    int m_QuitCount = 0;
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
