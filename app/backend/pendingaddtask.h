#pragma once

#include "backend/nvaddress.h"

#include <QObject>
#include <QRunnable>
#include <QString>
#include <QVariant>

#include <atomic>
#include <chrono>

#include "backend/computermanager.h"
#include "backend/nvcomputer.h"
class NvHTTP;

// Adds a host whose address was typed or found by mDNS, on a pool thread.
class PendingAddTask : public QObject, public QRunnable
{
    Q_OBJECT

public:
    PendingAddTask(ComputerManager* computerManager, QString mdnsHostName, NvAddress address,
                   NvAddress mdnsIpv6Address, bool mdns);

    void run() override;

    // Seconds to wait before the one retry after ServiceUnavailableError.
    static const int kServiceUnavailableRetryDelaySecs = 5;
    // Tests shorten that wait; returns the wait it replaces.
    static std::chrono::milliseconds setServiceUnavailableRetryDelay(std::chrono::milliseconds delay);

signals:
    void computerAddCompleted(QVariant success, QVariant detectedPortBlocking);
    void computerStateChanged(NvComputer* computer);

private slots:
    void handleAboutToQuit();

private:
    QString fetchServerInfoWithRetry(NvHTTP& http);
    // A typed address's success, once the host list holding it is saved.
    void reportTypedAdd();
    static bool isPrivateIpv4(const NvAddress& address);
    static void queryStun(NvComputer* computer);

    ComputerManager* computerManager;
    // The manager stays until this job is done with it.
    ManagerJob managerJob;
    QString mdnsHostName;
    NvAddress address;
    NvAddress mdnsIpv6Address;
    bool mdns;
    // Read on the main thread when the add is queued: the settings page
    // writes the preference there while this task runs.
    const bool detectNetworkBlocking;
    std::atomic<bool> aboutToQuit{false};

    static std::atomic<qint64> s_RetryDelayMs;
};
