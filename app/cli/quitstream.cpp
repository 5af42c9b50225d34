/*
 * Quits whatever application runs on a host, driven by events. The slots turn signals from the
 * seeker, the manager and a timer into LauncherEvents, and handleEvent() accepts each only in the
 * state that expects it. The path runs from the search, through a check that the host is paired,
 * to the quit request, whose wait is bounded by quitTimer. Success ends the event loop with code 0
 * and has no signal of its own; a failure emits failed() and leaves the loop running.
 */
#include "cli/quitstream.h"

#include "backend/computermanager.h"
#include "backend/nvcomputer.h"
#include "cli/computerseeker.h"
#include "cli/launchersupport.h"

#include <QCoreApplication>
#include <QTimer>

namespace CliQuitStream {

namespace {

const int kSeekTimeoutMs = 10000;

enum State {
    StateInit,
    StateSeekComputer,
    StateQuitApp,
    StateFailure,
};

} // namespace

struct LauncherEvent : LauncherEventFields {
    enum Type {
        QuitAppCompleted,
        ComputerFound,
        ComputerSeekTimedout,
        Executed,
        QuitTimedout,
    };

    explicit LauncherEvent(Type type) : type(type) {}

    Type type;
};

class LauncherState
{
public:
    // quitTimer is a child of q, so the launcher's QObject base frees it and nothing here has to
    // delete it.
    LauncherState(Launcher* q, QString computerName) : q(q), computerName(computerName), quitTimer(new QTimer(q))
    {
        quitTimer->setSingleShot(true);
        QObject::connect(quitTimer, &QTimer::timeout, q, &Launcher::onQuitTimeout);
    }

    void handleEvent(const LauncherEvent& event)
    {
        switch (event.type) {
        case LauncherEvent::Executed:
            if (state != StateInit) {
                return;
            }
            state = StateSeekComputer;
            computerManager = event.computerManager;
            polling.take(computerManager);
            QObject::connect(computerManager, &ComputerManager::quitAppCompleted, q, &Launcher::onQuitAppCompleted);
            computerSeeker = new ComputerSeeker(computerManager, computerName, q);
            QObject::connect(computerSeeker, &ComputerSeeker::computerFound, q, &Launcher::onComputerFound);
            QObject::connect(computerSeeker, &ComputerSeeker::errorTimeout, q, &Launcher::onComputerSeekTimeout);
            // Started after its signals are connected, so an early result still has a receiver.
            computerSeeker->start(kSeekTimeoutMs);
            emit q->searchingComputer();
            break;

        case LauncherEvent::ComputerFound: {
            if (state != StateSeekComputer) {
                return;
            }
            const FoundHost found = FoundHost::of(event.computer);
            // Checked before asking, so an unpaired host leads to a message instead of a quit
            // request.
            if (!found.paired) {
                fail(QCoreApplication::translate(
                         "QObject",
                         "Computer %1 has not been paired. Please open Quorvalen to pair before streaming.")
                         .arg(found.hostName));
                return;
            }
            state = StateQuitApp;
            emit q->quittingApp();
            // Success is only seen by a later poll; a host that never shows
            // it must not leave the page waiting for ever.
            quitTimer->start(Launcher::kQuitTimeoutMs);
            // Comes after the state change and the timer start: a completion delivered during this
            // call would be dropped if either were still to come.
            computerManager->quitRunningApp(event.computer);
            break;
        }

        case LauncherEvent::ComputerSeekTimedout:
            if (state != StateSeekComputer) {
                return;
            }
            fail(computerSeeker->failureText(
                QCoreApplication::translate("QObject", "Failed to connect to %1").arg(computerName)));
            break;

        case LauncherEvent::QuitAppCompleted:
            // Success leaves the state at StateQuitApp, so the stopped timer is what marks the
            // request as answered and turns a second completion away.
            if (state != StateQuitApp || !quitTimer->isActive()) {
                return;
            }
            quitTimer->stop();
            // Empty text means the quit went through; with the text "busy" the user would read
            // "Quitting app failed, reason: busy".
            if (event.text.isEmpty()) {
                polling.release();
                QCoreApplication::exit(0);
            }
            else {
                fail(QCoreApplication::translate("QObject", "Quitting app failed, reason: %1").arg(event.text));
            }
            break;

        case LauncherEvent::QuitTimedout:
            if (state != StateQuitApp) {
                return;
            }
            fail(QCoreApplication::translate("QObject", "Quitting app failed, reason: %1")
                     .arg(QCoreApplication::translate("QObject", "timed out")));
            break;
        }
    }

    // Also called while the timer has not started yet, as after a failed search; stopping an idle
    // QTimer does nothing.
    void fail(const QString& text)
    {
        state = StateFailure;
        quitTimer->stop();
        polling.release();
        emit q->failed(text);
    }

    Launcher* q;
    QString computerName;
    ComputerManager* computerManager = nullptr;
    ComputerSeeker* computerSeeker = nullptr;
    QTimer* quitTimer;
    PollingRef polling;
    int state = StateInit;
};

Launcher::Launcher(QString computerName, QObject* parent)
    : QObject(parent), m_State(new LauncherState(this, computerName))
{
}

Launcher::~Launcher()
{
    delete m_State;
}

void Launcher::execute(ComputerManager* manager)
{
    LauncherEvent event(LauncherEvent::Executed);
    event.computerManager = manager;
    m_State->handleEvent(event);
}

bool Launcher::isExecuted() const
{
    // Stays true after a failure: a launcher serves one run, and another attempt needs a new
    // object.
    return m_State->state != StateInit;
}

void Launcher::onComputerFound(NvComputer* computer)
{
    LauncherEvent event(LauncherEvent::ComputerFound);
    event.computer = computer;
    m_State->handleEvent(event);
}

void Launcher::onComputerSeekTimeout()
{
    m_State->handleEvent(LauncherEvent(LauncherEvent::ComputerSeekTimedout));
}

void Launcher::onQuitAppCompleted(QVariant error)
{
    LauncherEvent event(LauncherEvent::QuitAppCompleted);
    event.text = quitErrorText(error);
    m_State->handleEvent(event);
}

void Launcher::onQuitTimeout()
{
    m_State->handleEvent(LauncherEvent(LauncherEvent::QuitTimedout));
}

} // namespace CliQuitStream
