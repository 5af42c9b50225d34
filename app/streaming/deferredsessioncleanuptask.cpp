#include "deferredsessioncleanuptask.h"

#include "backend/nvhttp.h"
#include "streaming/session.h"

#include <QCoreApplication>
#include <QMetaObject>

DeferredSessionCleanupTask::DeferredSessionCleanupTask(Session* session) : m_Session(session)
{
    setAutoDelete(true);
}

void DeferredSessionCleanupTask::run()
{
    bool quitHostApp;
    {
        std::lock_guard<std::mutex> lock(m_Session->m_ExitLock);
        quitHostApp = !m_Session->unexpectedTermination && m_Session->preferences->quitAppAfter;
    }

    if (!quitHostApp) {
        emit m_Session->sessionFinished(m_Session->portTestResult);
        CsStopConnection();
    }
    else {
        emit m_Session->quitStarting();
        CsStopConnection();
        try {
            NvHTTP http(m_Session->computer);
            http.quitApp();
        }
        catch (const GfeHttpResponseException&) {
        }
        catch (const QtNetworkReplyException&) {
        }
        emit m_Session->sessionFinished(m_Session->portTestResult);
    }

    if (m_Session->shouldExit) {
        QCoreApplication::quit();
    }
}

DeferredSessionCleanupTask::~DeferredSessionCleanupTask()
{
    // Callbacks still running on this session (a termination report runs its
    // port test for seconds) finish before the next stream can start.
    m_Session->releaseActive();

    // The audio subsystem is quit on the main thread, now that the connection
    // and its audio renderer are gone; queued before readyForDeletion, so it
    // runs before the owner's deferred deletion.
    QMetaObject::invokeMethod(m_Session, "releaseAudio", Qt::QueuedConnection);

    Session::releaseSlot();
    emit m_Session->readyForDeletion();
}
