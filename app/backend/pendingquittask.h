#pragma once

#include <QObject>
#include <QRunnable>
#include <QString>

#include "backend/computermanager.h"

class NvComputer;

// Asks one host to quit its running application on a pool thread.
class PendingQuitTask : public QObject, public QRunnable
{
    Q_OBJECT

public:
    // Main thread, outside the record's lock; holds the record until the
    // task is destroyed.
    PendingQuitTask(ComputerManager* computerManager, NvComputer* computer);
    ~PendingQuitTask() override;

    void run() override;

signals:
    void quitAppFailed(QString error);

private:
    ComputerManager* computerManager;
    // The manager stays until this job is done with it (its release of the
    // record included).
    ManagerJob managerJob;
    NvComputer* computer;
};
