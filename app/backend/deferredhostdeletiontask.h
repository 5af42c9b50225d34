#pragma once

#include <QRunnable>

class ComputerManager;
class NvComputer;

// Removes one host with its polling threads and box art on a pool thread.
class DeferredHostDeletionTask : public QRunnable
{
public:
    DeferredHostDeletionTask(ComputerManager* cm, NvComputer* computer) : computer(computer), computerManager(cm) {}

    void run() override;

private:
    NvComputer* computer;
    ComputerManager* computerManager;
};
