/*
 * Polls one host in a loop until interrupted, keeping the shared NvComputer's state, certificate
 * flag and app list current. A cycle tries the known addresses until one answers with the expected
 * uuid, then either refreshes the app list when due or marks the host offline. Listeners are
 * signalled only after a change. Shared fields are read and written here under the computer's
 * lock, which is released before requests and signals.
 */
#include "backend/pcmonitorthread.h"

#include "backend/nvcomputer.h"
#include "backend/nvhttp.h"

#include <QDebug>
#include <QReadLocker>
#include <QWriteLocker>


PcMonitorThread::PcMonitorThread(NvComputer* computer, int sleepSlices)
    : computer(computer), m_SleepSlices(sleepSlices)
{
    QReadLocker locker(&computer->lock);
    setObjectName("Polling thread for " + computer->hostName);
}

// True only when the expected host answered. changed is written only then, while
// foundAnotherCertificate is only ever raised, so one flag can gather findings over several
// addresses.
bool PcMonitorThread::probeHostAddress(const NvAddress& address, bool& changed, bool& foundAnotherCertificate)
{
    QSslCertificate serverCert;
    bool trueUid;
    QString storedName;
    QString storedUuid;
    {
        // Copies what the request needs, so the lock is not held during network waits.
        QReadLocker locker(&computer->lock);
        serverCert = computer->serverCert;
        trueUid = !computer->nvidiaHostSoftware;
        storedName = computer->hostName;
        storedUuid = computer->uuid;
    }

    NvHTTP http(address, 0, serverCert, trueUid);

    QString serverInfo;
    try {
        serverInfo = http.getServerInfo(NvHTTP::LogNone, true);
    }
    catch (const GfeHttpResponseException&) {
        foundAnotherCertificate = foundAnotherCertificate || http.lastRequestFoundAnotherCertificate();
        return false;
    }
    catch (const QtNetworkReplyException&) {
        return false;
    }

    NvComputer newState(http, serverInfo);

    // Another machine may answer at a remembered address; its data must not be merged into this
    // host.
    if (newState.uuid != storedUuid) {
        qInfo() << "Found unexpected PC" << newState.hostName << "looking for" << storedName;
        return false;
    }

    changed = computer->update(newState);
    return true;
}

bool PcMonitorThread::refreshAppList(bool& changed)
{
    NvHTTP http(computer);

    QList<NvApp> appList;
    try {
        appList = http.getAppList();
        // An empty list counts as a failed fetch, so the stored apps are kept.
        if (appList.isEmpty()) {
            return false;
        }
    }
    catch (const GfeHttpResponseException&) {
        return false;
    }
    catch (const QtNetworkReplyException&) {
        return false;
    }
    catch (const std::runtime_error&) {
        // A malformed list counts as a failed fetch.
        return false;
    }

    QWriteLocker locker(&computer->lock);
    changed = computer->updateAppList(appList);
    return true;
}

void PcMonitorThread::run()
{
    setPriority(QThread::LowPriority);
#if QT_VERSION >= QT_VERSION_CHECK(6, 9, 0)
    setServiceLevel(QThread::QualityOfService::Eco);
#endif

    // Starting at the limit makes a fetch due in the first cycle that finds the host online and
    // paired.
    int cyclesSinceAppListFetch = kAppListRefreshCycles;

    while (!isInterruptionRequested()) {
        bool changed = false;
        NvComputer::ComputerState startState;
        {
            QReadLocker locker(&computer->lock);
            startState = computer->state;
        }

        bool online = false;
        bool foundAnotherCertificate = false;
        // A host that was online gets a second round over its addresses before it is declared
        // offline.
        const int passes = startState == NvComputer::ComputerState::Online ? 2 : 1;
        for (int pass = 0; pass < passes && !online; pass++) {
            const QList<NvAddress> addresses = computer->uniqueAddresses();
            for (const NvAddress& address : addresses) {
                if (isInterruptionRequested()) {
                    // Leaves at once, so an interrupted round never marks the host offline.
                    return;
                }
                if (probeHostAddress(address, changed, foundAnotherCertificate)) {
                    if (startState != NvComputer::ComputerState::Online) {
                        QReadLocker locker(&computer->lock);
                        qInfo() << computer->hostName << "is now online at" << computer->activeAddress.toString();
                    }
                    online = true;
                    break;
                }
            }
        }

        {
            QWriteLocker locker(&computer->lock);
            // An answer from the right host at any address overrides a foreign certificate seen at
            // another, and clears an earlier flag.
            const bool identityChanged = !online && foundAnotherCertificate;
            if (computer->identityChanged != identityChanged) {
                if (identityChanged) {
                    qWarning() << computer->hostName
                               << "presented another certificate than the one pinned at pairing: it must be "
                                  "paired again";
                }
                computer->identityChanged = identityChanged;
                changed = true;
            }
        }

        if (online) {
            bool fetchDue;
            {
                QReadLocker locker(&computer->lock);
                // The counter is tested before it grows, hence the minus one: with a limit of 10,
                // a fetch resets it to 0 and the tenth cycle after sees 9. A failed fetch leaves
                // it high, so the next cycle tries again.
                fetchDue = computer->state == NvComputer::ComputerState::Online &&
                           computer->pairStatus == NvComputer::PairStatus::Paired &&
                           (computer->appList.isEmpty() || cyclesSinceAppListFetch >= kAppListRefreshCycles - 1);
            }

            if (fetchDue) {
                // The state change reaches the program before the slower list request.
                if (changed) {
                    emit computerStateChanged(computer);
                    // refreshAppList overwrites changed, so the earlier change must be signalled
                    // first; clearing it avoids a second signal when the list is the same.
                    changed = false;
                }

                if (refreshAppList(changed)) {
                    cyclesSinceAppListFetch = 0;
                }
                else {
                    cyclesSinceAppListFetch++;
                }
            }
            else {
                cyclesSinceAppListFetch++;
            }
        }
        else {
            QWriteLocker locker(&computer->lock);
            if (computer->state != NvComputer::ComputerState::Offline) {
                qInfo() << computer->hostName << "is now offline";
                computer->state = NvComputer::ComputerState::Offline;
                changed = true;
            }
            // Offline cycles count too, so a host returning after a long absence gets its list
            // refreshed promptly.
            cyclesSinceAppListFetch++;
        }

        if (changed) {
            emit computerStateChanged(computer);
        }

        // Sleeping in slices lets an interruption end the pause within about one slice.
        for (int i = 0; i < m_SleepSlices; i++) {
            if (isInterruptionRequested()) {
                break;
            }
            QThread::msleep(kSleepSliceMs);
        }
    }
}
