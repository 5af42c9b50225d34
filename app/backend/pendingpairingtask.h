#pragma once

#include <QObject>
#include <QRunnable>
#include <QString>

class ComputerManager;
#include "backend/nvcomputer.h"

// Pairs with one host by PIN on a pool thread.
class PendingPairingTask : public QObject, public QRunnable
{
    Q_OBJECT

public:
    // Main thread; holds the record until the task is destroyed.
    PendingPairingTask(ComputerManager* computerManager, NvComputer* computer, QString pin);
    ~PendingPairingTask() override;

    void run() override;

signals:
    void pairingCompleted(NvComputer* computer, QString error);

private:
    ComputerManager* computerManager;
    NvComputer* computer;
    QString pin;
};
