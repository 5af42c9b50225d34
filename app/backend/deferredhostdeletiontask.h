#pragma once

#include <QRunnable>

class ComputerManager;
class ComputerPollingEntry;
class NvComputer;

// Finishes removing one host on a pool thread: the manager has already taken
// it out of its list and holds the record for this job.
class DeferredHostDeletionTask : public QRunnable
{
public:
    DeferredHostDeletionTask(ComputerManager* cm, NvComputer* computer, ComputerPollingEntry* pollingEntry)
        : computer(computer), computerManager(cm), pollingEntry(pollingEntry)
    {
    }

    void run() override;

private:
    NvComputer* computer;
    ComputerManager* computerManager;
    ComputerPollingEntry* pollingEntry;
};
