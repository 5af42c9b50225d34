/*
 * Runs one PIN pairing and reports its outcome through pairingCompleted, where an empty error
 * means success. run() keeps the pairing manager on its own stack and publishes it in m_Running,
 * so abort() can reach it from another thread; m_AbortLock guards that pointer and the m_Aborted
 * flag. The constructor holds the host record and registers the task, and the destructor undoes
 * both. After a successful pairing the certificate goes into the record first, then the host list
 * is saved, and only then is the result reported.
 */
#include "backend/pendingpairingtask.h"

#include "backend/computermanager.h"
#include "backend/nvcomputer.h"
#include "backend/nvpairingmanager.h"

#include <QMutexLocker>
#include <QReadLocker>
#include <QScopeGuard>
#include <QWriteLocker>

PendingPairingTask::PendingPairingTask(ComputerManager* computerManager, NvComputer* computer, QString pin)
    : computerManager(computerManager), computer(computer), pin(pin)
{
    connect(this, &PendingPairingTask::pairingCompleted, computerManager, &ComputerManager::pairingCompleted);
    // A delete while the pairing runs must not free the record under it.
    computerManager->holdHost(computer);
    computerManager->addPairingTask(this);
}

PendingPairingTask::~PendingPairingTask()
{
    computerManager->releaseHost(computer);
    // Last: the manager may be waiting for this to go.
    computerManager->removePairingTask(this);
}

// The flag covers an abort that comes before run() has published its pairing manager, the pointer
// one that comes later. The call is made under the mutex, so run() cannot destroy the object in
// the middle of it.
void PendingPairingTask::abort()
{
    QMutexLocker locker(&m_AbortLock);
    m_Aborted = true;
    if (m_Running != nullptr) {
        m_Running->abort();
    }
}

void PendingPairingTask::run()
{
    NvPairingManager pairingManager(computer);
    {
        // Testing the flag and publishing the pointer form one locked step. An abort() before it
        // is seen in the flag and one after it finds the pointer, so none falls in between.
        QMutexLocker locker(&m_AbortLock);
        if (m_Aborted) {
            pairingManager.abort();
        }
        m_Running = &pairingManager;
    }
    // Declared after pairingManager and therefore destroyed before it: on each way out, exceptions
    // included, m_Running is cleared while the object it points to still exists.
    auto stopRunning = qScopeGuard([this]() {
        QMutexLocker locker(&m_AbortLock);
        m_Running = nullptr;
    });

    try {
        QString appVersion;
        {
            // Copied so that the record's lock is not held during pair(), which may wait minutes
            // for the PIN.
            QReadLocker locker(&computer->lock);
            appVersion = computer->appVersion;
        }

        QSslCertificate serverCert;
        NvPairingManager::PairingResult result = pairingManager.pair(appVersion, pin, serverCert);
        if (result == NvPairingManager::Paired) {
            // Released before saving: the save takes the flush mutex first.
            QWriteLocker locker(&computer->lock);
            computer->serverCert = serverCert;
        }

        switch (result) {
        case NvPairingManager::Paired: {
            // Paired only once the pinned certificate is stored: a pairing
            // lost with the next start would leave the host refusing us.
            const QString saveError = computerManager->saveHostsNow();
            // An empty string means the save succeeded. Otherwise the host has accepted the
            // pairing and the record holds the certificate, so the message says that only the
            // saving failed.
            if (saveError.isEmpty()) {
                emit pairingCompleted(computer, QString());
            }
            else {
                emit pairingCompleted(computer,
                                      tr("The PC accepted the pairing, but it could not be saved here. %1").arg(saveError));
            }
            break;
        }
        case NvPairingManager::PinWrong:
            emit pairingCompleted(computer, tr("The PIN from the PC didn't match. Please try again."));
            break;
        case NvPairingManager::Failed: {
            // Read after the attempt, and only to choose the message: a nonzero value blames the
            // running session, 0 gives the general failure text.
            int currentGame;
            {
                QReadLocker locker(&computer->lock);
                currentGame = computer->currentGame;
            }
            if (currentGame != 0) {
                emit pairingCompleted(computer,
                                      tr("You cannot pair while a previous session is still running on the host "
                                         "PC. Quit any running games or reboot the host PC, then try pairing "
                                         "again."));
            }
            else {
                emit pairingCompleted(computer, tr("Pairing failed. Please try again."));
            }
            break;
        }
        case NvPairingManager::AlreadyInProgress:
            emit pairingCompleted(computer, tr("Another pairing attempt is already in progress."));
            break;
        }
    }
    catch (const GfeHttpResponseException& e) {
        // An exception from pair() leaves the record's certificate as it was, since that is
        // assigned only after a Paired result.
        emit pairingCompleted(computer, tr("GeForce Experience returned error: %1").arg(e.formatErrorText()));
    }
    catch (const QtNetworkReplyException& e) {
        emit pairingCompleted(computer, e.formatErrorText());
    }
}
