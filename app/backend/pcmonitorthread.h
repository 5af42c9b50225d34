#pragma once

#include <QThread>

class NvAddress;
#include "backend/nvcomputer.h"

// Keeps one host's record current: finds the address at which the host
// answers, merges its fresh server information, marks it offline when no
// address answers, and refreshes its application list.
class PcMonitorThread : public QThread
{
    Q_OBJECT

public:
    // The sleep between cycles is cut into 100 ms slices so that a stop
    // request is honoured quickly; tests shorten the sleep.
    static const int kSleepSliceMs = 100;
    static const int kDefaultSleepSlices = 30;
    // A paired host's application list is fetched again after this many cycles.
    static const int kAppListRefreshCycles = 10;

    explicit PcMonitorThread(NvComputer* computer, int sleepSlices = kDefaultSleepSlices);

signals:
    void computerStateChanged(NvComputer* computer);

protected:
    void run() override;

private:
    // foundAnotherCertificate: the host at the address presented another
    // certificate than the pinned one.
    bool probeHostAddress(const NvAddress& address, bool& changed, bool& foundAnotherCertificate);
    bool refreshAppList(bool& changed);

    NvComputer* computer;
    const int m_SleepSlices;
};
