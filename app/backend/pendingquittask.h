#pragma once

#include <QObject>
#include <QRunnable>
#include <QString>

class ComputerManager;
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
    NvComputer* computer;
};
