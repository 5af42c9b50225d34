/*
 * Each method first deletes threads that have already finished, so an entry cleans up after itself
 * as it is used, and only the destructor blocks.
 */
#include "backend/computerpollingentry.h"

ComputerPollingEntry::~ComputerPollingEntry()
{
    interrupt();

    // interrupt() has already moved the active thread into this list, so the loop covers it too.
    // Deleting a QThread that still runs would abort the program, hence the wait.
    for (QThread* thread : std::as_const(interruptedThreads)) {
        thread->wait();
        delete thread;
    }
}

bool ComputerPollingEntry::isActive()
{
    reapFinishedThreads();
    return activeThread != nullptr;
}

void ComputerPollingEntry::setActiveThread(QThread* thread)
{
    reapFinishedThreads();
    Q_ASSERT(activeThread == nullptr);
    activeThread = thread;
}

void ComputerPollingEntry::interrupt()
{
    reapFinishedThreads();

    if (activeThread != nullptr) {
        // Never waits: a host that does not answer must not stall the caller.
        activeThread->requestInterruption();
        interruptedThreads.append(activeThread);
        activeThread = nullptr;
    }
}

void ComputerPollingEntry::reapFinishedThreads()
{
    for (auto it = interruptedThreads.begin(); it != interruptedThreads.end();) {
        if ((*it)->isFinished()) {
            delete *it;
            it = interruptedThreads.erase(it);
        }
        else {
            ++it;
        }
    }
}
