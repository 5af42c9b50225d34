#pragma once

#include <QList>
#include <QThread>

// The polling threads of one host: the one polling now, and those told to
// stop that may still be finishing a request. Owns every thread it lists.
// Not locked itself: the host manager calls it under its own lock.
class ComputerPollingEntry
{
public:
    ComputerPollingEntry() = default;
    ~ComputerPollingEntry();

    ComputerPollingEntry(const ComputerPollingEntry&) = delete;
    ComputerPollingEntry& operator=(const ComputerPollingEntry&) = delete;

    bool isActive();
    void setActiveThread(QThread* thread);
    void interrupt();

private:
    void reapFinishedThreads();

    QThread* activeThread = nullptr;
    QList<QThread*> interruptedThreads;
};
