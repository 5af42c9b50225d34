#pragma once

#include <QMutex>
#include <QObject>
#include <QRunnable>
#include <QString>

class ComputerManager;
class NvPairingManager;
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

    // Ends the pairing now (its wait for the PIN takes minutes) or, when it
    // has not started, makes it end at once. Any thread.
    void abort();

signals:
    void pairingCompleted(NvComputer* computer, QString error);

private:
    ComputerManager* computerManager;
    NvComputer* computer;
    QString pin;

    QMutex m_AbortLock;
    bool m_Aborted = false;
    NvPairingManager* m_Running = nullptr;
};
