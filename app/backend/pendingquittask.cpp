/*
 * Sends one quit request to a host and reports only failures, through quitAppFailed. The
 * constructor holds the host record and the destructor releases it, so the pointer stays valid
 * throughout run(). Both exception handlers clear quitPending before they emit.
 */
#include "backend/pendingquittask.h"

#include "backend/computermanager.h"
#include "backend/nvcomputer.h"
#include "backend/nvhttp.h"

#include <QReadLocker>
#include <QWriteLocker>

PendingQuitTask::PendingQuitTask(ComputerManager* computerManager, NvComputer* computer)
    : computerManager(computerManager), managerJob(computerManager), computer(computer)
{
    connect(this, &PendingQuitTask::quitAppFailed, computerManager, &ComputerManager::quitAppCompleted);
    // A delete while the request runs must not free the record under it.
    computerManager->holdHost(computer);
}

PendingQuitTask::~PendingQuitTask()
{
    // Members are destroyed after this body, so managerJob still keeps the manager in place during
    // the release.
    computerManager->releaseHost(computer);
}

void PendingQuitTask::run()
{
    NvHTTP http(computer);

    try {
        int currentGame;
        {
            // Copied so that the lock is free again before the request goes out.
            QReadLocker locker(&computer->lock);
            currentGame = computer->currentGame;
        }
        if (currentGame == 0) {
            return;
        }

        // Success is reported by the next poll that sees no running game.
        http.quitApp();
    }
    catch (const GfeHttpResponseException& e) {
        {
            // The scope ends before the signal is emitted, so a receiver can lock the record
            // without blocking on this thread.
            QWriteLocker locker(&computer->lock);
            computer->quitPending = false;
        }
        if (e.getStatusCode() == 599) {
            emit quitAppFailed(tr("The running game wasn't started by this PC. You must quit the game on the host PC "
                                  "manually or use the device that originally started the game."));
        }
        else {
            emit quitAppFailed(e.formatErrorText());
        }
    }
    catch (const QtNetworkReplyException& e) {
        {
            QWriteLocker locker(&computer->lock);
            computer->quitPending = false;
        }
        emit quitAppFailed(e.formatErrorText());
    }
}
