#pragma once

#include <QRunnable>

class Session;

// The end of a stream, on the global thread pool: stops the connection,
// quits the host application when it is to be quit, and frees the slot for
// the next stream.
class DeferredSessionCleanupTask : public QRunnable
{
public:
    explicit DeferredSessionCleanupTask(Session* session);
    ~DeferredSessionCleanupTask() override;

    void run() override;

private:
    Session* m_Session;
};
