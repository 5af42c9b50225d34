#include "backend/deferredhostdeletiontask.h"

#include "backend/boxartmanager.h"
#include "backend/computermanager.h"
#include "backend/computerpollingentry.h"
#include "backend/nvcomputer.h"

void DeferredHostDeletionTask::run()
{
    computerManager->saveHosts();

    // Waits, without any lock held, for the host's polling threads to end.
    delete pollingEntry;

    BoxArtManager::deleteBoxArt(computer);

    // The main thread may still be using the record in a handler that found
    // it before the removal, and jobs or views may hold it; it is freed on
    // the main thread once none does.
    computerManager->retireHost(computer);
    computerManager->releaseHost(computer);
    // Last: the manager may go as soon as this returns.
    computerManager->deletionEnded();
}
