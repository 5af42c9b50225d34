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
    PendingQuitTask(ComputerManager* computerManager, NvComputer* computer);

    void run() override;

signals:
    void quitAppFailed(QString error);

private:
    NvComputer* computer;
};
