#pragma once

#include "backend/compatfetcher.h"
#include "backend/hosthold.h"
#include "backend/nvaddress.h"
#include "backend/nvcomputer.h"
#include "backend/qmdnsengine/service.h"

#include <QHash>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QReadWriteLock>
#include <QSet>
#include <QSharedPointer>
#include <QThread>
#include <QVariant>
#include <QVector>
#include <QWaitCondition>

#include <atomic>
#include <memory>

class ComputerManager;
class ComputerPollingEntry;
class MdnsPendingComputer;
class PendingPairingTask;
namespace QMdnsEngine {
class Browser;
class Server;
}
class StreamingPreferences;

// Writes the host list to the settings store whenever a write was asked for.
class DelayedFlushThread : public QThread
{
    Q_OBJECT

public:
    explicit DelayedFlushThread(ComputerManager* cm) : computerManager(cm) {}

protected:
    void run() override;

private:
    ComputerManager* computerManager;
};

// Kept by a pool job that uses the manager (an add, a quit, a wake): the
// manager does not go before the job is done with it. Made on the main
// thread with the job; let go when the job is destroyed.
class ManagerJob
{
public:
    explicit ManagerJob(ComputerManager* manager);
    ~ManagerJob();
    ManagerJob(const ManagerJob&) = delete;
    ManagerJob& operator=(const ManagerJob&) = delete;

private:
    ComputerManager* m_Manager;
};

// Owns every host record: loads and saves them, polls them while anyone
// wants polling, adds, renames and deletes them, and runs the host jobs.
class ComputerManager : public QObject
{
    Q_OBJECT

    friend class DelayedFlushThread;
    friend class PendingAddTask;
    friend class DeferredHostDeletionTask;
    friend class HostHold;
    friend class ManagerJob;

public:
    explicit ComputerManager(StreamingPreferences* prefs);
    ~ComputerManager() override;

    Q_INVOKABLE void startPolling();
    Q_INVOKABLE void stopPollingAsync();
    Q_INVOKABLE void addNewHostManually(QString address);

    QVector<NvComputer*> getComputers();
    // Takes the host out of the list at once (getComputers no longer has
    // it, computerRemoved is emitted) and finishes the removal in the
    // background; the record is freed once nothing holds it. A host that is
    // no longer listed is left alone.
    void deleteHost(NvComputer* computer);

    // A job or a view that keeps a record beyond the current main-thread
    // call holds it: a deleted host's record is freed only after every hold
    // is released. Take the hold on the main thread, while the record is
    // known to be valid; release it from any thread.
    void holdHost(NvComputer* computer);
    void releaseHost(NvComputer* computer);
    void renameHost(NvComputer* computer, QString name);
    void clientSideAttributeUpdated(NvComputer* computer);
    void pairHost(NvComputer* computer, QString pin);
    void quitRunningApp(NvComputer* computer);
    QString generatePinString();

    // Pairing jobs register for their lifetime: quitting or destroying the
    // manager ends their wait for the PIN instead of waiting minutes for it.
    void addPairingTask(PendingPairingTask* task);
    void removePairingTask(PendingPairingTask* task);

    void addNewHost(NvAddress address, bool mdns, QString mdnsHostName, NvAddress mdnsIpv6Address);
    void saveHost(NvComputer* computer);
    void saveHosts();
    // Writes the host list as it is now and waits until that write is done
    // (never on the main thread): empty when it reached the settings file,
    // otherwise the reason it did not, fit to show the user. For results
    // the user must be able to rely on, such as a pairing.
    QString saveHostsNow();
    // The caller holds the lock for writing.
    void startPollingComputer(NvComputer* computer);

    // What a typed address means: false when it names no host.
    static bool parseManualAddress(const QString& text, NvAddress& address);

    // The first IPv6 address worth keeping beside a local one (not
    // link-local, site-local, unique local, 6to4 or Teredo), or null.
    QHostAddress getBestGlobalAddressV6(QList<QHostAddress>& addresses);

    static const unsigned short kDefaultHttpPort = 47989;
    // Hosts that appear without the user asking (found on the network) each
    // cost a thread; a busy or hostile network must not make us start
    // hundreds of them.
    static const int kMaxUnrequestedPolledHosts = 16;
    // The most hosts that discovery alone adds to the list (never paired,
    // typed or renamed by the user): a hostile network could otherwise grow
    // the stored list without end.
    static constexpr int kMaxDiscoveredHosts = 32;
    // The most hosts read from the settings file: a damaged size costs
    // nothing beyond this.
    static constexpr int kMaxStoredHosts = 1000;
    // Discovery at work: names being resolved at once, names waiting for
    // that, and add jobs for resolved names. More names than fit are
    // dropped; a resolved name waits for a free add job.
    static constexpr int kMaxMdnsResolutions = 16;
    static constexpr int kMaxMdnsWaiting = 64;
    static constexpr int kMaxMdnsAdds = 4;
    struct MdnsLoad {
        int resolving;
        int waiting;
        int adding;
    };
    // Main thread.
    MdnsLoad mdnsLoad() const;

signals:
    void computerStateChanged(NvComputer* computer);
    void pairingCompleted(NvComputer* computer, QString error);
    void computerAddCompleted(QVariant success, QVariant detectedPortBlocking);
    void quitAppCompleted(QVariant error);
    // A host left the list (main thread). The record is still valid while
    // the signal is delivered directly; a receiver that keeps the pointer
    // drops it here or holds it.
    void computerRemoved(NvComputer* computer);

private slots:
    void handleAboutToQuit();
    void handleComputerStateChanged(NvComputer* computer);
    void releaseRetiredHosts();
    void handleMdnsServiceResolved(MdnsPendingComputer* computer, QList<QHostAddress>& addresses);
    void handleMdnsResolutionFailed(MdnsPendingComputer* computer);

private:
    void announceAndSave(NvComputer* computer);
    // Hands a removed record to the main thread to be freed there, after
    // any handler that may still hold it has returned.
    void retireHost(NvComputer* computer);
    // The caller holds lock for writing.
    void holdHostLocked(NvComputer* computer);
    // Holds the record when it is one of this manager's (listed, held or
    // waiting to be freed).
    bool holdIfOwned(NvComputer* computer);
    void markUnrequested(const QString& uuid);
    // Whether one more host found by discovery alone may be added; the
    // caller holds lock for writing.
    bool roomForDiscoveredHostLocked();
    void onMdnsServiceAdded(const QMdnsEngine::Service& service);
    void startMdnsResolution(const QMdnsEngine::Service& service);
    // Takes a resolution out of the list and starts the next waiting one.
    void endMdnsResolution(MdnsPendingComputer* computer);

    StreamingPreferences* prefs;
    int pollingRef = 0;
    QReadWriteLock lock;
    QMap<QString, NvComputer*> knownHosts;
    QMap<QString, ComputerPollingEntry*> pollEntries;
    QHash<QString, NvComputer> lastSerializedHosts;
    CompatFetcher compatFetcher;
    DelayedFlushThread* delayedFlushThread = nullptr;
    QMutex delayedFlushMutex;
    QWaitCondition delayedFlushCondition;
    bool needsDelayedFlush = false;
    // Guarded by delayedFlushMutex: writes asked for by saveHostsNow, the
    // last of them a finished pass covered, that pass's outcome, and
    // whether the flush thread has ended.
    quint64 m_FlushRequests = 0;
    quint64 m_FlushesDone = 0;
    QString m_FlushError;
    bool m_FlushThreadEnded = false;
    QWaitCondition m_FlushDone;

    // Guarded by lock: hosts added without the user's action in this run,
    // removed records waiting to be freed on the main thread, and the holds
    // taken on records.
    QSet<QString> m_UnrequestedHosts;
    QList<NvComputer*> m_RetiredHosts;
    QHash<NvComputer*, int> m_Holds;

    // The pairing jobs alive; guarded by m_PairingLock (taken before a
    // job's own lock, never inside the manager's lock).
    QMutex m_PairingLock;
    QWaitCondition m_PairingGone;
    QSet<PendingPairingTask*> m_PairingTasks;

    // Deletion jobs not yet ended: each uses this manager to its last step,
    // so the manager waits for them before it goes.
    QMutex m_DeletionLock;
    QWaitCondition m_DeletionsEnded;
    int m_DeletionsRunning = 0;
    // A deletion job's very last use of this manager.
    void deletionEnded();

    // The other jobs that use this manager (see ManagerJob); guarded by
    // m_DeletionLock too.
    QWaitCondition m_JobsEnded;
    int m_JobsRunning = 0;

    // Discovery while polling with mDNS on; main thread only, besides the
    // locked start, stop and destruction.
    QSharedPointer<QMdnsEngine::Server> mdnsServer;
    QMdnsEngine::Browser* mdnsBrowser = nullptr;
    QVector<MdnsPendingComputer*> pendingResolution;
    QList<QMdnsEngine::Service> m_MdnsWaiting;
    bool m_MdnsOverflowLogged = false;
    // Add jobs of discovered hosts still running; the jobs count themselves
    // down on their own thread, without the manager.
    std::shared_ptr<std::atomic<int>> m_MdnsAddsRunning = std::make_shared<std::atomic<int>>(0);
};
