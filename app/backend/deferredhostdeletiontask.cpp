#include "backend/deferredhostdeletiontask.h"

#include "backend/boxartmanager.h"
#include "backend/computermanager.h"
#include "backend/computerpollingentry.h"
#include "backend/nvcomputer.h"

#include <QWriteLocker>

void DeferredHostDeletionTask::run()
{
    ComputerPollingEntry* pollingEntry;
    {
        QWriteLocker locker(&computerManager->lock);
        // The uuid never changes after the record is made.
        pollingEntry = computerManager->pollEntries.take(computer->uuid);
        computerManager->knownHosts.remove(computer->uuid);
    }

    computerManager->saveHosts();

    // Waits, without any lock held, for the host's polling threads to end.
    delete pollingEntry;

    BoxArtManager::deleteBoxArt(computer);

    // The main thread may still be using the record in a handler that found
    // it before the removal; it is freed there, after such handlers return.
    computerManager->retireHost(computer);
}
