/*
 * Turns one address into a stored host on a pool thread. run() asks the address for its server
 * information, builds a candidate record from the reply and, when the host's uuid is already
 * listed, asks again with the pinned certificate before the result is merged or inserted.
 * fetchServerInfoWithRetry() reports the failure of a typed address itself, so run() just returns
 * on an empty reply. The manager's lock guards knownHosts and is taken before a host's own lock;
 * network requests run with neither held. Results go back through the signals connected in the
 * constructor.
 */
#include "backend/pendingaddtask.h"

#include "backend/computermanager.h"
#include "backend/nvcomputer.h"
#include "backend/nvhttp.h"
#include "settings/streamingpreferences.h"

#include <Quorvalen.h>

#include <QCoreApplication>
#include <QDebug>
#include <QHostAddress>
#include <QReadLocker>
#include <QThread>
#include <QWriteLocker>
#include <QtEndian>

#include <memory>

PendingAddTask::PendingAddTask(ComputerManager* computerManager, QString mdnsHostName, NvAddress address,
                               NvAddress mdnsIpv6Address, bool mdns)
    : computerManager(computerManager), managerJob(computerManager), mdnsHostName(mdnsHostName), address(address),
      mdnsIpv6Address(mdnsIpv6Address), mdns(mdns),
      detectNetworkBlocking(computerManager->prefs->detectNetworkBlocking)
{
    // run() emits from a pool thread, so these automatic connections queue the call to the
    // manager's own thread instead of running it here.
    connect(this, &PendingAddTask::computerAddCompleted, computerManager, &ComputerManager::computerAddCompleted);
    connect(this, &PendingAddTask::computerStateChanged, computerManager,
            &ComputerManager::handleComputerStateChanged);
    // The task object belongs to the thread that constructed it, so this slot runs there while
    // run() is busy on the pool. That is why the flag it sets is atomic.
    connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, &PendingAddTask::handleAboutToQuit);
}

// Held in milliseconds and shared by all tasks: 5 s * 1000 gives a default of 5000 ms.
std::atomic<qint64> PendingAddTask::s_RetryDelayMs{kServiceUnavailableRetryDelaySecs * 1000};

std::chrono::milliseconds PendingAddTask::setServiceUnavailableRetryDelay(std::chrono::milliseconds delay)
{
    return std::chrono::milliseconds(s_RetryDelayMs.exchange(delay.count()));
}

void PendingAddTask::handleAboutToQuit()
{
    aboutToQuit = true;
}

// Returns an empty string for every failure, and also when the application is quitting. Apart from
// the quit case, a failure for a typed address has been reported by then, so the caller must not
// report it again.
QString PendingAddTask::fetchServerInfoWithRetry(NvHTTP& http)
{
    if (aboutToQuit) {
        return QString();
    }

    // Two nested try blocks are needed because the retry runs inside the inner handler: an
    // exception thrown there, or passed on by the plain throw, is not seen by handlers of the same
    // try, only by the outer ones.
    try {
        try {
            return http.getServerInfo(NvHTTP::LogVerbose, false);
        }
        catch (const QtNetworkReplyException& e) {
            // Only a temporary "service unavailable" answer earns the second attempt; other
            // network errors go straight to the outer handler.
            if (e.getError() != QNetworkReply::ServiceUnavailableError) {
                throw;
            }
            qWarning() << "Retrying request in 5 seconds after ServiceUnavailableError";
            QThread::msleep(static_cast<unsigned long>(s_RetryDelayMs.load()));
            QString serverInfo = http.getServerInfo(NvHTTP::LogVerbose, false);
            qInfo() << "Retry successful";
            return serverInfo;
        }
    }
    catch (const GfeHttpResponseException&) {
    }
    catch (const QtNetworkReplyException&) {
    }

    // A host found by mDNS fails silently, since no user is waiting for an answer about it.
    if (!mdns) {
        bool portBlocked = false;
        if (detectNetworkBlocking) {
            uint32_t result = CsTestClientConnectivity(nullptr, 0, PORT_FLAG_HTTPS | PORT_FLAG_HTTP);
            // Blocked means that the test reached a verdict and flagged at least one port. A
            // result of 0 or an inconclusive test both count as not blocked.
            portBlocked = result != 0 && result != CONNECTIVITY_TEST_INCONCLUSIVE;
        }
        emit computerAddCompleted(QVariant(false), QVariant(portBlocked));
    }
    return QString();
}

bool PendingAddTask::isPrivateIpv4(const NvAddress& address)
{
    QHostAddress ip;
    if (!ip.setAddress(address.address()) || ip.protocol() != QAbstractSocket::IPv4Protocol) {
        return false;
    }
    return ip.isInSubnet(QHostAddress(QStringLiteral("10.0.0.0")), 8) ||
           ip.isInSubnet(QHostAddress(QStringLiteral("172.16.0.0")), 12) ||
           ip.isInSubnet(QHostAddress(QStringLiteral("192.168.0.0")), 16);
}

void PendingAddTask::queryStun(NvComputer* computer)
{
    uint32_t wanAddr = 0;
    int err = CsFindExternalAddressIP4(nullptr, 0, &wanAddr);
    if (err == 0) {
        // The address arrives in network byte order, while QHostAddress takes a number in host
        // order. On failure the record keeps the remote address it had.
        computer->setRemoteAddress(QHostAddress(qFromBigEndian(wanAddr)));
    }
    else {
        qWarning() << "STUN failed to get WAN address:" << err;
    }
}

// Call this with no lock held, because it saves the whole host list. Port blocking is reported as
// false, since the host has answered.
void PendingAddTask::reportTypedAdd()
{
    // The user is told of a host only once it is stored; the log says why
    // it was not.
    const bool saved = computerManager->saveHostsNow().isEmpty();
    emit computerAddCompleted(QVariant(saved), QVariant(false));
}

void PendingAddTask::run()
{
    // The first request carries no pinned certificate, because the uuid that would identify a
    // known host is only learned from the reply.
    NvHTTP http(address, 0, QSslCertificate(), false);

    if (mdns) {
        if (!mdnsIpv6Address.isNull()) {
            qInfo() << "Processing new PC" << mdnsHostName << "from mDNS with local address" << address.toString()
                    << "and IPv6 address" << mdnsIpv6Address.toString();
        }
        else {
            qInfo() << "Processing new PC" << mdnsHostName << "from mDNS with local address" << address.toString();
        }
    }
    else {
        qInfo() << "Processing new PC at" << address.toString() << "from user";
    }

    QString serverInfo = fetchServerInfoWithRetry(http);
    // The IPv6 address is tried only after the first address gave nothing. http then stays on it,
    // which the mDNS branch below relies on to tell which address answered.
    if (serverInfo.isEmpty() && !mdnsIpv6Address.isNull()) {
        http.setAddress(mdnsIpv6Address);
        serverInfo = fetchServerInfoWithRetry(http);
    }
    if (serverInfo.isEmpty()) {
        return;
    }

    std::unique_ptr<NvComputer> newComputer(new NvComputer(http, serverInfo));
    http.setTrueUid(!newComputer->nvidiaHostSoftware);

    // The certificate is copied under both locks, which are released before the next request so
    // that a slow host does not block the manager. The list may change meanwhile, so the host is
    // looked up again further down.
    bool known = false;
    {
        QReadLocker locker(&computerManager->lock);
        NvComputer* existing = computerManager->knownHosts.value(newComputer->uuid, nullptr);
        if (existing != nullptr) {
            QReadLocker existingLocker(&existing->lock);
            http.setServerCert(existing->serverCert);
            known = true;
        }
    }
    if (known) {
        // Ask again over the pinned channel so the reply is authenticated.
        serverInfo = fetchServerInfoWithRetry(http);
        if (serverInfo.isEmpty()) {
            return;
        }
        std::unique_ptr<NvComputer> newState(new NvComputer(http, serverInfo));
        if (http.serverCert().isNull()) {
            // Not paired: plain HTTP is all this host has ever told us.
            newComputer->update(*newState);
        }
        else {
            // Paired: nothing of the first, plain-HTTP reply may reach the
            // stored host, not even what the second reply leaves out.
            newComputer = std::move(newState);
        }
    }

    if (mdns) {
        // The IPv4 address is recorded as local only if it was the one that answered; after the
        // IPv6 fallback localAddress is left as it is in the record.
        if (http.address() == address) {
            newComputer->localAddress = address;
        }
        QHostAddress local;
        if (local.setAddress(newComputer->localAddress.address()) &&
            local.protocol() == QAbstractSocket::IPv4Protocol) {
            // This lookup waits on the network, so it is made while the candidate still belongs to
            // this task alone and no lock is held.
            queryStun(newComputer.get());
        }
        if (!mdnsIpv6Address.isNull()) {
            newComputer->ipv6Address = mdnsIpv6Address;
        }
    }
    else {
        newComputer->manualAddress = address;
    }

    const bool privateAddress = isPrivateIpv4(address);

    const QString uuid = newComputer->uuid;
    // A read lock is enough to merge into a listed host, as only the list must stay still.
    // Inserting needs the write lock, and a QReadWriteLock cannot be upgraded, so the read lock is
    // dropped first and the lookup repeated.
    QReadLocker readLocker(&computerManager->lock);
    NvComputer* existing = computerManager->knownHosts.value(uuid, nullptr);
    std::unique_ptr<QWriteLocker> writeLocker;
    if (existing == nullptr) {
        readLocker.unlock();
        writeLocker.reset(new QWriteLocker(&computerManager->lock));
        // Another job may have added the host in between.
        existing = computerManager->knownHosts.value(uuid, nullptr);
    }

    if (existing != nullptr) {
        // The return value tells whether the merge altered the stored host; without a change no
        // state signal is sent.
        bool changed = existing->update(*newComputer);
        newComputer.reset();
        QString name;
        QString activeAddress;
        {
            QReadLocker existingLocker(&existing->lock);
            name = existing->hostName;
            activeAddress = existing->activeAddress.toString();
        }
        // Just one of the two is held here, depending on where the host was found; releasing the
        // other does nothing. Both must be gone before the save and the signals.
        readLocker.unlock();
        writeLocker.reset();

        if (!mdns) {
            reportTypedAdd();
        }
        if (changed) {
            qInfo() << name << "is now at" << activeAddress;
            emit computerStateChanged(existing);
        }
        return;
    }

    // The limit applies to discovered hosts only; a typed address is added regardless. The count
    // is checked under the write lock that also covers the insert, so two jobs cannot both take
    // the last place. On return the candidate is freed by its unique_ptr.
    if (mdns && !computerManager->roomForDiscoveredHostLocked()) {
        writeLocker.reset();
        qWarning() << "Not adding" << newComputer->hostName << "found by mDNS: the list already holds"
                   << ComputerManager::kMaxDiscoveredHosts << "hosts that were found without user action";
        return;
    }

    // Ownership passes from the unique_ptr to the manager's list.
    NvComputer* added = newComputer.release();
    computerManager->knownHosts.insert(uuid, added);
    // Marked under the same write lock as the insert, so no thread that takes the lock finds the
    // host listed but unmarked.
    if (mdns) {
        computerManager->markUnrequested(uuid);
    }
    computerManager->startPollingComputer(added);
    // Listed now, so a delete may come before this job is done with it.
    computerManager->holdHostLocked(added);
    writeLocker.reset();

    // Runs after the lock is released because it waits on the network; the hold taken above keeps
    // the record alive meanwhile. It is skipped when the typed address is not a private IPv4 one
    // or the host is reached through a VPN.
    if (!mdns && privateAddress && added->getActiveAddressReachability() != NvComputer::Reachability::Vpn) {
        queryStun(added);
    }
    computerManager->releaseHost(added);
    if (!mdns) {
        reportTypedAdd();
    }
    emit computerStateChanged(added);
}
