#include "backend/computermanager.h"

#include "backend/computerpollingentry.h"
#include "backend/deferredhostdeletiontask.h"
#include "backend/mdnspendingcomputer.h"
#include "backend/pcmonitorthread.h"
#include "backend/pendingaddtask.h"
#include "backend/pendingpairingtask.h"
#include "backend/pendingquittask.h"
#include "backend/qmdnsengine/browser.h"
#include "backend/qmdnsengine/server.h"
#include "settings/settingsfile.h"
#include "settings/streamingpreferences.h"

#include <QCoreApplication>
#include <QDebug>
#include <QHostAddress>
#include <QMutexLocker>
#include <QPointer>
#include <QRandomGenerator64>
#include <QReadLocker>
#include <QSettings>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>
#include <QWriteLocker>

#include <algorithm>
#include <utility>

namespace {

// How soon a resolved host whose add had to wait tries again.
const int kMdnsAddRetryMs = 1000;

// The live managers, each with a number never given to another, so that a
// hold outliving its manager does not reach a later one at the same
// address. Taken before a manager's lock, never inside it.
QMutex s_ManagersLock;
QHash<ComputerManager*, quint64> s_Managers;
quint64 s_NextManagerGeneration = 1;

} // namespace

#define SER_HOSTS "hosts"
#define SER_HOSTS_BACKUP "hostsbackup"

namespace {

// The host list as the settings file holds it now, by unique id. A
// non-empty backup wins: only a write cut off between its two arrays
// leaves one, and then the primary list may be incomplete.
QMap<QString, NvComputer> readStoredHosts(QSettings& settings)
{
    QMap<QString, NvComputer> hosts;
    QList<int> entries = SettingsFile::beginReadArray(settings, SER_HOSTS_BACKUP, ComputerManager::kMaxStoredHosts);
    if (entries.isEmpty()) {
        settings.endArray();
        entries = SettingsFile::beginReadArray(settings, SER_HOSTS, ComputerManager::kMaxStoredHosts);
    }
    int nameless = 0;
    for (const int index : std::as_const(entries)) {
        settings.setArrayIndex(index);
        NvComputer computer(settings);
        if (computer.uuid.isEmpty()) {
            // Nothing can find or merge it, and writing it back would make a
            // phantom host for good.
            nameless++;
            continue;
        }
        // A later entry with the same unique id replaces an earlier one.
        hosts.insert(computer.uuid, computer);
    }
    settings.endArray();
    if (nameless > 0) {
        qWarning() << "Skipped" << nameless << "stored hosts without a unique id";
    }
    return hosts;
}

// Writes the host list, merged with what other processes stored since this
// one last wrote: `previous` is each host as this process last read or
// wrote it, `current` each host as it is now. Empty when written, else why
// not.
QString storeHosts(const QHash<QString, NvComputer>& previous, const QMap<QString, NvComputer>& current)
{
    SettingsFile::UpdateLock fileLock;
    if (!fileLock.acquire()) {
        return QCoreApplication::translate("ComputerManager",
                                           "Another Quorvalen program kept the settings file locked.");
    }
    // Made under the lock, so it reads the file as the last writer left it.
    QSettings settings;
    const QMap<QString, NvComputer> stored = readStoredHosts(settings);

    QMap<QString, NvComputer> hosts;
    for (auto it = current.cbegin(); it != current.cend(); ++it) {
        const auto base = previous.constFind(it.key());
        const auto now = stored.constFind(it.key());
        if (now == stored.cend()) {
            // Another process deleted a host this one has not changed since:
            // it stays deleted.
            if (base != previous.cend() && it->isEqualSerialized(*base)) {
                continue;
            }
            hosts.insert(it.key(), *it);
        }
        else {
            hosts.insert(it.key(), it->mergedForStore(base != previous.cend() ? *base : NvComputer(), *now));
        }
    }
    for (auto it = stored.cbegin(); it != stored.cend(); ++it) {
        // Another process added it since this one last wrote. A host this
        // process deleted is among the previous ones and stays out.
        if (!current.contains(it.key()) && !previous.contains(it.key())) {
            hosts.insert(it.key(), *it);
        }
    }

    // The backup goes first: a write cut off before the list is complete
    // leaves the backup for the next start to load.
    settings.remove(SER_HOSTS_BACKUP);
    settings.beginWriteArray(SER_HOSTS_BACKUP);
    int index = 0;
    for (const NvComputer& computer : std::as_const(hosts)) {
        settings.setArrayIndex(index++);
        computer.serialize(settings, false);
    }
    settings.endArray();

    settings.remove(SER_HOSTS);
    settings.beginWriteArray(SER_HOSTS);
    index = 0;
    for (const NvComputer& computer : std::as_const(hosts)) {
        settings.setArrayIndex(index++);
        computer.serialize(settings, true);
    }
    settings.endArray();

    settings.remove(SER_HOSTS_BACKUP);
    return SettingsFile::sync(settings);
}

} // namespace

void DelayedFlushThread::run()
{
    ComputerManager* cm = computerManager;

    for (;;) {
        QHash<QString, NvComputer> previous;
        QMap<QString, NvComputer> current;
        quint64 pass;
        {
            QMutexLocker locker(&cm->delayedFlushMutex);
            for (;;) {
                // A requested write is always carried out before the thread ends.
                if (cm->needsDelayedFlush) {
                    break;
                }
                if (isInterruptionRequested()) {
                    cm->m_FlushThreadEnded = true;
                    cm->m_FlushDone.wakeAll();
                    return;
                }
                cm->delayedFlushCondition.wait(&cm->delayedFlushMutex);
            }

            cm->needsDelayedFlush = false;
            pass = cm->m_FlushRequests;
            previous.swap(cm->lastSerializedHosts);
            QReadLocker hostsLocker(&cm->lock);
            for (NvComputer* computer : std::as_const(cm->knownHosts)) {
                QReadLocker computerLocker(&computer->lock);
                current.insert(computer->uuid, *computer);
                cm->lastSerializedHosts.insert(computer->uuid, *computer);
            }
        }

        const QString error = storeHosts(previous, current);
        if (!error.isEmpty()) {
            qWarning() << "Unable to save the host list:" << error;
        }

        QMutexLocker locker(&cm->delayedFlushMutex);
        if (!error.isEmpty()) {
            // None of this pass reached the file: its changes count as
            // unsaved, and the next change writes them too.
            cm->lastSerializedHosts.swap(previous);
        }
        cm->m_FlushError = error;
        cm->m_FlushesDone = pass;
        cm->m_FlushDone.wakeAll();
    }
}

ComputerManager::ComputerManager(StreamingPreferences* prefs) : prefs(prefs)
{
    {
        QMutexLocker managers(&s_ManagersLock);
        s_Managers.insert(this, s_NextManagerGeneration++);
    }

    // Polling threads and jobs hand records over in queued signals.
    qRegisterMetaType<NvComputer*>();

    QSettings settings;
    const QMap<QString, NvComputer> stored = readStoredHosts(settings);
    for (auto it = stored.cbegin(); it != stored.cend(); ++it) {
        knownHosts.insert(it.key(), new NvComputer(*it));
        lastSerializedHosts.insert(it.key(), *it);
    }

    compatFetcher.start();

    delayedFlushThread = new DelayedFlushThread(this);
    delayedFlushThread->setObjectName("CM Delayed Flush Thread");
    delayedFlushThread->start();

    connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this,
            &ComputerManager::handleAboutToQuit);
}

ComputerManager::~ComputerManager()
{
    {
        // Pairing jobs call back into this manager until they end: end
        // their waits and let them go first. A job the pool has not started
        // is taken back and never runs.
        QMutexLocker pairing(&m_PairingLock);
        for (PendingPairingTask* task : std::as_const(m_PairingTasks)) {
            task->abort();
        }
        QList<PendingPairingTask*> taken;
        for (PendingPairingTask* task : std::as_const(m_PairingTasks)) {
            if (QThreadPool::globalInstance()->tryTake(task)) {
                taken.append(task);
            }
        }
        pairing.unlock();
        // Their destructors take the lock to deregister.
        qDeleteAll(taken);
        pairing.relock();
        while (!m_PairingTasks.isEmpty()) {
            m_PairingGone.wait(&m_PairingLock);
        }
    }

    {
        // A deleted host's job saves the list and retires the record here;
        // its wait for the host's polling threads is bounded by their
        // interruption.
        QMutexLocker deletions(&m_DeletionLock);
        while (m_DeletionsRunning > 0) {
            m_DeletionsEnded.wait(&m_DeletionLock);
        }
    }

    {
        // Add, quit and wake jobs use this manager to their last step. A
        // host that stalls keeps its job beyond the pool's wait at exit;
        // each request has its own deadline, so this wait ends too.
        QMutexLocker jobs(&m_DeletionLock);
        if (m_JobsRunning > 0) {
            qInfo() << "Waiting for" << m_JobsRunning << "host job(s) to end";
        }
        while (m_JobsRunning > 0) {
            m_JobsEnded.wait(&m_DeletionLock);
        }
    }

    {
        // Holds released from now on leave this manager alone.
        QMutexLocker managers(&s_ManagersLock);
        s_Managers.remove(this);
    }

    {
        QMutexLocker locker(&delayedFlushMutex);
        // A write that failed is tried once more on the way out.
        if (!m_FlushError.isEmpty()) {
            needsDelayedFlush = true;
        }
        delayedFlushThread->requestInterruption();
        delayedFlushCondition.wakeOne();
    }
    delayedFlushThread->wait();
    delete delayedFlushThread;

    QWriteLocker locker(&lock);

    qDeleteAll(pendingResolution);
    pendingResolution.clear();
    m_MdnsWaiting.clear();
    delete mdnsBrowser;
    mdnsBrowser = nullptr;

    for (ComputerPollingEntry* entry : std::as_const(pollEntries)) {
        entry->interrupt();
    }
    qDeleteAll(pollEntries);
    pollEntries.clear();

    // Every polling thread has ended, but a Qt thread's end is invisible to
    // ThreadSanitizer: taking each host's lock once more shows that their
    // last writes, made under it, come before the deletion.
    auto settle = [](NvComputer* computer) { QWriteLocker hostLocker(&computer->lock); };
    std::for_each(knownHosts.cbegin(), knownHosts.cend(), settle);
    std::for_each(m_RetiredHosts.cbegin(), m_RetiredHosts.cend(), settle);
    qDeleteAll(knownHosts);
    knownHosts.clear();

    qDeleteAll(m_RetiredHosts);
    m_RetiredHosts.clear();
    m_Holds.clear();
}

void ComputerManager::startPolling()
{
    QWriteLocker locker(&lock);

    if (pollingRef++ > 0) {
        return;
    }

    if (prefs->enableMdns) {
        mdnsServer.reset(new QMdnsEngine::Server());
        mdnsBrowser = new QMdnsEngine::Browser(mdnsServer.data(), "_nvstream._tcp.local.", nullptr, nullptr);
        connect(mdnsBrowser, &QMdnsEngine::Browser::serviceAdded, this, &ComputerManager::onMdnsServiceAdded);
    } else {
        qWarning() << "mDNS is disabled by user preference";
    }

    for (NvComputer* computer : std::as_const(knownHosts)) {
        startPollingComputer(computer);
    }
}

void ComputerManager::stopPollingAsync()
{
    QWriteLocker locker(&lock);

    if (pollingRef <= 0) {
        // Unbalanced stop: the count never goes below zero.
        return;
    }
    if (pollingRef-- > 1) {
        return;
    }

    for (MdnsPendingComputer* pending : std::as_const(pendingResolution)) {
        pending->deleteLater();
    }
    pendingResolution.clear();
    m_MdnsWaiting.clear();
    delete mdnsBrowser;
    mdnsBrowser = nullptr;
    // Pending objects still resolving keep the engine until they end.
    mdnsServer.reset();

    for (ComputerPollingEntry* entry : std::as_const(pollEntries)) {
        entry->interrupt();
    }
}

void ComputerManager::startPollingComputer(NvComputer* computer)
{
    if (pollingRef == 0) {
        return;
    }

    ComputerPollingEntry* entry = pollEntries.value(computer->uuid, nullptr);
    if (entry == nullptr) {
        entry = new ComputerPollingEntry();
        pollEntries.insert(computer->uuid, entry);
    }

    if (entry->isActive()) {
        return;
    }

    if (m_UnrequestedHosts.contains(computer->uuid)) {
        int polled = 0;
        for (const QString& uuid : std::as_const(m_UnrequestedHosts)) {
            ComputerPollingEntry* other = pollEntries.value(uuid, nullptr);
            if (other != nullptr && other->isActive()) {
                polled++;
            }
        }
        if (polled >= kMaxUnrequestedPolledHosts) {
            QReadLocker computerLocker(&computer->lock);
            qWarning() << "Not polling" << computer->hostName << "- already polling" << polled
                       << "hosts that were found without user action";
            return;
        }
    }

    PcMonitorThread* thread = new PcMonitorThread(computer);
    connect(thread, &PcMonitorThread::computerStateChanged, this, &ComputerManager::handleComputerStateChanged);
    entry->setActiveThread(thread);
    thread->start();
}

void ComputerManager::markUnrequested(const QString& uuid)
{
    m_UnrequestedHosts.insert(uuid);
}

void ComputerManager::handleAboutToQuit()
{
    {
        QMutexLocker pairing(&m_PairingLock);
        for (PendingPairingTask* task : std::as_const(m_PairingTasks)) {
            task->abort();
        }
    }

    QReadLocker locker(&lock);
    for (ComputerPollingEntry* entry : std::as_const(pollEntries)) {
        entry->interrupt();
    }
}

void ComputerManager::saveHosts()
{
    QMutexLocker locker(&delayedFlushMutex);
    needsDelayedFlush = true;
    delayedFlushCondition.wakeOne();
}

QString ComputerManager::saveHostsNow()
{
    QMutexLocker locker(&delayedFlushMutex);
    const quint64 ticket = ++m_FlushRequests;
    needsDelayedFlush = true;
    delayedFlushCondition.wakeOne();
    // A pass that began before this request may miss what changed since: only
    // one that began after it counts.
    while (m_FlushesDone < ticket && !m_FlushThreadEnded) {
        m_FlushDone.wait(&delayedFlushMutex);
    }
    if (m_FlushesDone < ticket) {
        return QCoreApplication::translate("ComputerManager", "Quorvalen was closing before the host list was saved.");
    }
    return m_FlushError;
}

void ComputerManager::saveHost(NvComputer* computer)
{
    bool differs;
    {
        QMutexLocker locker(&delayedFlushMutex);
        QReadLocker computerLocker(&computer->lock);
        differs = !lastSerializedHosts.value(computer->uuid).isEqualSerialized(*computer);
    }
    if (differs) {
        saveHosts();
    }
}

void ComputerManager::announceAndSave(NvComputer* computer)
{
    emit computerStateChanged(computer);

    bool quitCompleted = false;
    {
        QWriteLocker locker(&computer->lock);
        if (computer->quitPending && computer->currentGame == 0) {
            computer->quitPending = false;
            quitCompleted = true;
        }
    }
    if (quitCompleted) {
        emit quitAppCompleted(QVariant());
    }

    saveHost(computer);
}

void ComputerManager::handleComputerStateChanged(NvComputer* computer)
{
    {
        // Queued signals may outlive a deleted host: compare the pointer
        // only, without touching the record.
        QReadLocker locker(&lock);
        bool known = false;
        for (NvComputer* stored : std::as_const(knownHosts)) {
            if (stored == computer) {
                known = true;
                break;
            }
        }
        if (!known) {
            return;
        }
    }

    announceAndSave(computer);
}

void ComputerManager::clientSideAttributeUpdated(NvComputer* computer)
{
    announceAndSave(computer);
}

void ComputerManager::renameHost(NvComputer* computer, QString name)
{
    {
        QWriteLocker locker(&computer->lock);
        computer->hostName = name;
        computer->customName = true;
    }
    announceAndSave(computer);
}

QVector<NvComputer*> ComputerManager::getComputers()
{
    QReadLocker locker(&lock);

    QVector<QPair<QString, NvComputer*>> named;
    for (NvComputer* computer : std::as_const(knownHosts)) {
        QReadLocker computerLocker(&computer->lock);
        named.append({computer->hostName.toLower(), computer});
    }
    std::stable_sort(named.begin(), named.end(),
                     [](const QPair<QString, NvComputer*>& a, const QPair<QString, NvComputer*>& b) {
                         return a.first < b.first;
                     });

    QVector<NvComputer*> computers;
    computers.reserve(named.size());
    for (const auto& entry : std::as_const(named)) {
        computers.append(entry.second);
    }
    return computers;
}

QString ComputerManager::generatePinString()
{
    quint64 draw = QRandomGenerator64::system()->generate() & 0xFFFFFFFFu;
    uint pin = static_cast<uint>((draw * 10000u) >> 32);
    return QString::asprintf("%04u", pin);
}

void ComputerManager::addPairingTask(PendingPairingTask* task)
{
    QMutexLocker pairing(&m_PairingLock);
    m_PairingTasks.insert(task);
}

void ComputerManager::removePairingTask(PendingPairingTask* task)
{
    QMutexLocker pairing(&m_PairingLock);
    m_PairingTasks.remove(task);
    m_PairingGone.wakeAll();
}

void ComputerManager::pairHost(NvComputer* computer, QString pin)
{
    QThreadPool::globalInstance()->start(new PendingPairingTask(this, computer, pin));
}

void ComputerManager::quitRunningApp(NvComputer* computer)
{
    // Made (and the record held) before the record's lock is taken: the hold
    // takes the manager's lock, which is never taken inside a record's.
    PendingQuitTask* task = new PendingQuitTask(this, computer);
    {
        QWriteLocker locker(&computer->lock);
        computer->quitPending = true;
    }
    QThreadPool::globalInstance()->start(task);
}

void ComputerManager::deleteHost(NvComputer* computer)
{
    ComputerPollingEntry* pollingEntry;
    {
        QWriteLocker locker(&lock);
        // The uuid never changes after the record is made. A second delete
        // of the same host (a view that still showed it) finds it gone.
        if (knownHosts.value(computer->uuid, nullptr) != computer) {
            return;
        }
        knownHosts.remove(computer->uuid);
        pollingEntry = pollEntries.take(computer->uuid);
        if (pollingEntry != nullptr) {
            pollingEntry->interrupt();
        }
        // The job holds the record until it has retired it.
        holdHostLocked(computer);
    }

    {
        QMutexLocker deletions(&m_DeletionLock);
        m_DeletionsRunning++;
    }
    QThreadPool::globalInstance()->start(new DeferredHostDeletionTask(this, computer, pollingEntry));
    emit computerRemoved(computer);
}

ManagerJob::ManagerJob(ComputerManager* manager) : m_Manager(manager)
{
    QMutexLocker jobs(&m_Manager->m_DeletionLock);
    m_Manager->m_JobsRunning++;
}

ManagerJob::~ManagerJob()
{
    QMutexLocker jobs(&m_Manager->m_DeletionLock);
    m_Manager->m_JobsRunning--;
    m_Manager->m_JobsEnded.wakeAll();
}

void ComputerManager::deletionEnded()
{
    QMutexLocker deletions(&m_DeletionLock);
    m_DeletionsRunning--;
    m_DeletionsEnded.wakeAll();
}

void ComputerManager::holdHostLocked(NvComputer* computer)
{
    m_Holds[computer]++;
}

void ComputerManager::holdHost(NvComputer* computer)
{
    QWriteLocker locker(&lock);
    holdHostLocked(computer);
}

bool ComputerManager::holdIfOwned(NvComputer* computer)
{
    QWriteLocker locker(&lock);
    // The uuid never changes after the record is made.
    const bool owned = knownHosts.value(computer->uuid, nullptr) == computer || m_Holds.contains(computer) ||
                       m_RetiredHosts.contains(computer);
    if (owned) {
        holdHostLocked(computer);
    }
    return owned;
}

HostHold::HostHold(NvComputer* computer)
{
    if (computer == nullptr) {
        return;
    }
    QMutexLocker managers(&s_ManagersLock);
    for (auto it = s_Managers.cbegin(); it != s_Managers.cend(); ++it) {
        if (it.key()->holdIfOwned(computer)) {
            m_Manager = it.key();
            m_ManagerGeneration = it.value();
            m_Computer = computer;
            return;
        }
    }
}

HostHold::HostHold(HostHold&& other) noexcept
    : m_Manager(std::exchange(other.m_Manager, nullptr)),
      m_ManagerGeneration(std::exchange(other.m_ManagerGeneration, 0)),
      m_Computer(std::exchange(other.m_Computer, nullptr))
{
}

HostHold& HostHold::operator=(HostHold&& other) noexcept
{
    if (this != &other) {
        reset();
        m_Manager = std::exchange(other.m_Manager, nullptr);
        m_ManagerGeneration = std::exchange(other.m_ManagerGeneration, 0);
        m_Computer = std::exchange(other.m_Computer, nullptr);
    }
    return *this;
}

HostHold::~HostHold()
{
    reset();
}

void HostHold::reset()
{
    if (m_Computer == nullptr) {
        return;
    }
    {
        // Under the managers' lock the manager cannot go while it is told.
        QMutexLocker managers(&s_ManagersLock);
        if (s_Managers.value(m_Manager, 0) == m_ManagerGeneration) {
            m_Manager->releaseHost(m_Computer);
        }
    }
    m_Manager = nullptr;
    m_ManagerGeneration = 0;
    m_Computer = nullptr;
}

void ComputerManager::releaseHost(NvComputer* computer)
{
    bool retired;
    {
        QWriteLocker locker(&lock);
        auto it = m_Holds.find(computer);
        if (it == m_Holds.end()) {
            return;
        }
        if (--it.value() > 0) {
            return;
        }
        m_Holds.erase(it);
        retired = m_RetiredHosts.contains(computer);
    }
    if (retired) {
        QMetaObject::invokeMethod(this, "releaseRetiredHosts", Qt::QueuedConnection);
    }
}

void ComputerManager::retireHost(NvComputer* computer)
{
    {
        QWriteLocker locker(&lock);
        m_RetiredHosts.append(computer);
    }
    QMetaObject::invokeMethod(this, "releaseRetiredHosts", Qt::QueuedConnection);
}

void ComputerManager::releaseRetiredHosts()
{
    QList<NvComputer*> unused;
    {
        QWriteLocker locker(&lock);
        for (auto it = m_RetiredHosts.begin(); it != m_RetiredHosts.end();) {
            if (m_Holds.contains(*it)) {
                ++it;
            }
            else {
                unused.append(*it);
                it = m_RetiredHosts.erase(it);
            }
        }
    }
    qDeleteAll(unused);
}

void ComputerManager::addNewHost(NvAddress address, bool mdns, QString mdnsHostName, NvAddress mdnsIpv6Address)
{
    auto* task = new PendingAddTask(this, mdnsHostName, address, mdnsIpv6Address, mdns);
    if (!mdns) {
        QThreadPool::globalInstance()->start(task);
        return;
    }

    // Counted while it runs, so discovery never holds more than a few pool
    // threads on hosts that may not answer.
    task->setAutoDelete(false);
    std::shared_ptr<PendingAddTask> owned(task);
    std::shared_ptr<std::atomic<int>> running = m_MdnsAddsRunning;
    running->fetch_add(1);
    QThreadPool::globalInstance()->start([owned, running]() {
        owned->run();
        running->fetch_sub(1);
    });
}

bool ComputerManager::roomForDiscoveredHostLocked()
{
    int discovered = 0;
    for (NvComputer* computer : std::as_const(knownHosts)) {
        QReadLocker computerLocker(&computer->lock);
        if (computer->serverCert.isNull() && computer->manualAddress.isNull() && !computer->customName) {
            discovered++;
        }
    }
    return discovered < kMaxDiscoveredHosts;
}

bool ComputerManager::parseManualAddress(const QString& text, NvAddress& address)
{
    // Text that already carries the scheme is taken as it is: prefixing it
    // again would make "quorvalen" the host.
    static const QString kScheme = QStringLiteral("quorvalen://");
    QUrl url = QUrl::fromUserInput(text.startsWith(kScheme) ? text : kScheme + text);
    if (url.isValid() && !url.host(QUrl::FullyDecoded).isEmpty() && url.scheme() == QLatin1String("quorvalen")) {
        int port = url.port(kDefaultHttpPort);
        address = NvAddress(url.host(QUrl::FullyDecoded), static_cast<unsigned short>(port));
        return true;
    }

    // A bare IPv6 literal cannot be carried by the URL form.
    QHostAddress literal;
    if (literal.setAddress(text) && literal.protocol() == QAbstractSocket::IPv6Protocol) {
        address = NvAddress(text, kDefaultHttpPort);
        return true;
    }

    return false;
}

void ComputerManager::addNewHostManually(QString text)
{
    NvAddress address;
    if (parseManualAddress(text, address)) {
        addNewHost(address, false, QString(), NvAddress());
    }
    else {
        emit computerAddCompleted(QVariant(false), QVariant(false));
    }
}

void ComputerManager::onMdnsServiceAdded(const QMdnsEngine::Service& service)
{
    // The same service again while it is still being looked at: once is
    // enough, the add job would merge the two anyway.
    for (const MdnsPendingComputer* pending : std::as_const(pendingResolution)) {
        if (pending->hostname == service.hostname() && pending->port == service.port()) {
            return;
        }
    }
    for (const QMdnsEngine::Service& waiting : std::as_const(m_MdnsWaiting)) {
        if (waiting.hostname() == service.hostname() && waiting.port() == service.port()) {
            return;
        }
    }

    if (pendingResolution.size() >= kMaxMdnsResolutions && m_MdnsWaiting.size() >= kMaxMdnsWaiting) {
        // A network announcing names without end: what is already in hand
        // is worked through, the rest is not even remembered.
        if (!m_MdnsOverflowLogged) {
            qWarning() << "Ignoring mDNS hosts: already" << pendingResolution.size() + m_MdnsWaiting.size()
                       << "waiting to be resolved";
            m_MdnsOverflowLogged = true;
        }
        return;
    }

    qInfo() << "Discovered mDNS host:" << service.hostname();
    if (pendingResolution.size() < kMaxMdnsResolutions) {
        startMdnsResolution(service);
    }
    else {
        m_MdnsWaiting.append(service);
    }
}

void ComputerManager::startMdnsResolution(const QMdnsEngine::Service& service)
{
    MdnsPendingComputer* pending = new MdnsPendingComputer(mdnsServer, service);
    connect(pending, &MdnsPendingComputer::resolvedHost, this, &ComputerManager::handleMdnsServiceResolved);
    connect(pending, &MdnsPendingComputer::resolutionFailed, this, &ComputerManager::handleMdnsResolutionFailed);
    pendingResolution.append(pending);
}

void ComputerManager::endMdnsResolution(MdnsPendingComputer* computer)
{
    pendingResolution.removeOne(computer);
    computer->deleteLater();

    // Polling may have stopped meanwhile: then nothing waits any more.
    while (mdnsServer && pendingResolution.size() < kMaxMdnsResolutions && !m_MdnsWaiting.isEmpty()) {
        startMdnsResolution(m_MdnsWaiting.takeFirst());
        m_MdnsOverflowLogged = false;
    }
}

void ComputerManager::handleMdnsResolutionFailed(MdnsPendingComputer* computer)
{
    // Given up on: it makes room at once instead of staying until polling
    // stops.
    endMdnsResolution(computer);
}

ComputerManager::MdnsLoad ComputerManager::mdnsLoad() const
{
    return {static_cast<int>(pendingResolution.size()), static_cast<int>(m_MdnsWaiting.size()),
            m_MdnsAddsRunning->load()};
}

QHostAddress ComputerManager::getBestGlobalAddressV6(QList<QHostAddress>& addresses)
{
    for (const QHostAddress& address : std::as_const(addresses)) {
        if (address.protocol() != QAbstractSocket::IPv6Protocol) {
            continue;
        }
        if (address.isInSubnet(QHostAddress("fe80::"), 10)) {
            continue;
        }
        if (address.isInSubnet(QHostAddress("fec0::"), 10)) {
            qInfo() << "Ignoring site-local address:" << address;
            continue;
        }
        if (address.isInSubnet(QHostAddress("fc00::"), 7)) {
            qInfo() << "Ignoring ULA:" << address;
            continue;
        }
        if (address.isInSubnet(QHostAddress("2002::"), 16)) {
            qInfo() << "Ignoring 6to4 address:" << address;
            continue;
        }
        if (address.isInSubnet(QHostAddress("2001::"), 32)) {
            qInfo() << "Ignoring Teredo address:" << address;
            continue;
        }
        return address;
    }
    return QHostAddress();
}

void ComputerManager::handleMdnsServiceResolved(MdnsPendingComputer* computer, QList<QHostAddress>& addresses)
{
    if (m_MdnsAddsRunning->load() >= kMaxMdnsAdds) {
        // Resolved, but the add jobs are all busy (with hosts that may never
        // answer): it keeps its place and tries again shortly, unless polling
        // has stopped by then.
        QPointer<MdnsPendingComputer> waiting(computer);
        QTimer::singleShot(kMdnsAddRetryMs, this, [this, waiting, addresses]() mutable {
            if (waiting && pendingResolution.contains(waiting.data())) {
                handleMdnsServiceResolved(waiting.data(), addresses);
            }
        });
        return;
    }

    const QHostAddress v6Global = getBestGlobalAddressV6(addresses);
    const QString hostName = QString::fromUtf8(computer->hostname);

    bool added = false;
    for (const QHostAddress& address : std::as_const(addresses)) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol) {
            addNewHost(NvAddress(address, computer->port), true, hostName, NvAddress(v6Global, computer->port));
            added = true;
            break;
        }
    }
    if (!added) {
        for (const QHostAddress& address : std::as_const(addresses)) {
            if (address.protocol() == QAbstractSocket::IPv6Protocol &&
                (address.isInSubnet(QHostAddress("fe80::"), 10) || address.isInSubnet(QHostAddress("fec0::"), 10) ||
                 address.isInSubnet(QHostAddress("fc00::"), 7))) {
                addNewHost(NvAddress(address, computer->port), true, hostName, NvAddress(v6Global, computer->port));
                break;
            }
        }
    }

    endMdnsResolution(computer);
}
