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
    PendingPairingTask(ComputerManager* computerManager, NvComputer* computer, QString pin);

    void run() override;

signals:
    void pairingCompleted(NvComputer* computer, QString error);

private:
    ComputerManager* computerManager;
    NvComputer* computer;
    QString pin;
};
