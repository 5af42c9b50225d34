/*
 * Starts a stream from the command line: finds the host, waits for the named application to show
 * up in its list, and hands over a Session. handleEvent() is where slots and user requests meet
 * the state, and events that do not fit it are dropped. Once the host is found, each host update
 * runs lookUpApp(), which waits, asks through appQuitRequired() to have another application quit,
 * or creates the session. Two timers bound the search for the application and the quit; the seeker
 * gets its own limit. A run ends with sessionCreated() or failed().
 */
#include "cli/startstream.h"

#include "backend/computermanager.h"
#include "backend/nvcomputer.h"
#include "cli/computerseeker.h"
#include "cli/launchersupport.h"
#include "streaming/session.h"

#include <QCoreApplication>
#include <QQmlEngine>
#include <QReadLocker>
#include <QTimer>

namespace CliStartStream {

namespace {

const int kSeekComputerTimeoutMs = 30000;
// Counts from the moment the host is found, so both searches together can take up to 40 seconds
// before the run gives up.
const int kSeekAppTimeoutMs = 10000;

enum State {
    StateInit,
    StateSeekComputer,
    StateSeekApp,
    StateStartSession,
    StateFailure,
};

} // namespace

struct LauncherEvent : LauncherEventFields {
    enum Type {
        QuitAppCompleted,
        QuitRunningApp,
        ComputerFound,
        ComputerUpdated,
        Executed,
        Timedout,
        QuitTimedout,
    };

    explicit LauncherEvent(Type type) : type(type) {}

    Type type;
};

class LauncherState
{
public:
    LauncherState(Launcher* q, QString computerName, QString appName, StreamingPreferences* preferences)
        : q(q), computerName(computerName), appName(appName), preferences(preferences), timer(new QTimer(q)),
          quitTimer(new QTimer(q))
    {
        timer->setSingleShot(true);
        QObject::connect(timer, &QTimer::timeout, q, &Launcher::onTimeout);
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
            computerSeeker = new ComputerSeeker(computerManager, computerName, q);
            QObject::connect(computerSeeker, &ComputerSeeker::computerFound, q, &Launcher::onComputerFound);
            // Shares onTimeout() with the application timer; the state tells the two apart when
            // the event is handled.
            QObject::connect(computerSeeker, &ComputerSeeker::errorTimeout, q, &Launcher::onTimeout);
            computerSeeker->start(kSeekComputerTimeoutMs);
            QObject::connect(computerManager, &ComputerManager::computerStateChanged, q, &Launcher::onComputerUpdated);
            QObject::connect(computerManager, &ComputerManager::quitAppCompleted, q, &Launcher::onQuitAppCompleted);
            emit q->searchingComputer();
            break;

        case LauncherEvent::ComputerFound: {
            if (state != StateSeekComputer) {
                return;
            }
            const FoundHost found = FoundHost::of(event.computer);
            if (!found.paired) {
                fail(QCoreApplication::translate(
                         "QObject",
                         "Computer %1 has not been paired. Please open Quorvalen to pair before streaming.")
                         .arg(found.hostName));
                return;
            }
            state = StateSeekApp;
            computer = event.computer;
            timer->start(kSeekAppTimeoutMs);
            emit q->searchingApp();
            break;
        }

        case LauncherEvent::ComputerUpdated:
            if (state != StateSeekApp) {
                return;
            }
            // The notice may come from any host, since the updated one is not compared;
            // lookUpApp() reads the record kept at ComputerFound either way.
            lookUpApp();
            break;

        case LauncherEvent::QuitRunningApp:
            // An answer given while a quit is pending, or after the run has moved on, sends no
            // further request.
            if (state != StateSeekApp || quitInProgress) {
                return;
            }
            // Until this quit's outcome the host still shows the old
            // application; asking again would reopen the question.
            quitInProgress = true;
            quitTimer->start(Launcher::kQuitTimeoutMs);
            computerManager->quitRunningApp(computer);
            break;

        case LauncherEvent::QuitAppCompleted:
            if (state != StateSeekApp) {
                return;
            }
            // Cleared on success too, so if an update still shows another application running, the
            // question is asked again.
            quitInProgress = false;
            quitTimer->stop();
            if (!event.text.isEmpty()) {
                fail(QCoreApplication::translate("QObject", "Quitting app failed, reason: %1").arg(event.text));
            }
            // Success: the next host update finds the host free.
            break;

        case LauncherEvent::Timedout:
            if (state == StateSeekComputer) {
                fail(computerSeeker->failureText(
                    QCoreApplication::translate("QObject", "Failed to connect to %1").arg(computerName)));
            }
            else if (state == StateSeekApp) {
                fail(QCoreApplication::translate("QObject", "Failed to find application %1").arg(appName));
            }
            break;

        case LauncherEvent::QuitTimedout:
            if (state != StateSeekApp || !quitInProgress) {
                return;
            }
            fail(QCoreApplication::translate("QObject", "Quitting app failed, reason: %1")
                     .arg(QCoreApplication::translate("QObject", "timed out")));
            break;
        }
    }

    // For example, with application 9 wanted and 7 running, an update asks for a quit. While that
    // quit is pending, updates showing 7 return early; one showing 0 or 9 goes on to the session.
    void lookUpApp()
    {
        QList<NvApp> appList;
        int currentGame;
        {
            // Copied under the lock so the search and the signals below run without holding it.
            QReadLocker locker(&computer->lock);
            appList = computer->appList;
            currentGame = computer->currentGame;
        }

        const QString wanted = appName.toLower();
        const NvApp* found = nullptr;
        for (const NvApp& candidate : std::as_const(appList)) {
            // Case is ignored, so "steam" finds "Steam"; when several names match, the first in
            // the list wins.
            if (candidate.name.toLower() == wanted) {
                found = &candidate;
                break;
            }
        }
        if (found == nullptr) {
            // The list may still be empty or stale; the timer bounds the wait.
            return;
        }
        NvApp app = *found;
        // Stopped as soon as the application is known, before the running check: the time the user
        // takes to answer must not count as a failed search.
        timer->stop();

        if (currentGame != 0 && currentGame != app.id) {
            if (quitInProgress) {
                return;
            }
            // Stays in place when the running id is not in the host's list, so the question still
            // has something to show.
            QString runningName = QStringLiteral("<UNKNOWN>");
            for (const NvApp& candidate : std::as_const(appList)) {
                if (candidate.id == currentGame) {
                    runningName = candidate.name;
                    break;
                }
            }
            emit q->appQuitRequired(runningName);
            return;
        }

        // Set before the signal, so further updates cannot create a second session, and a quit
        // completion arriving after this point is ignored.
        state = StateStartSession;
        quitTimer->stop();
        polling.release();
        Session* session = new Session(computer, app, preferences);
        // The stream page takes the session over and lets it go once the
        // session is ready for deletion: the script engine then frees it.
        QQmlEngine::setObjectOwnership(session, QQmlEngine::JavaScriptOwnership);
        emit q->sessionCreated(app.name, session);
    }

    // Each failing path ends here. With the state changed and both timers stopped before the
    // signal, no later timeout can report a second failure.
    void fail(const QString& text)
    {
        state = StateFailure;
        timer->stop();
        quitTimer->stop();
        polling.release();
        emit q->failed(text);
    }

    Launcher* q;
    QString computerName;
    QString appName;
    StreamingPreferences* preferences;
    ComputerManager* computerManager = nullptr;
    ComputerSeeker* computerSeeker = nullptr;
    // Null until ComputerFound, which sets it together with StateSeekApp; lookUpApp() relies on
    // that pairing.
    NvComputer* computer = nullptr;
    QTimer* timer;
    QTimer* quitTimer;
    bool quitInProgress = false;
    PollingRef polling;
    int state = StateInit;
};

Launcher::Launcher(QString computerName, QString appName, StreamingPreferences* preferences, QObject* parent)
    : QObject(parent), m_State(new LauncherState(this, computerName, appName, preferences))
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

// The answer to appQuitRequired(). Before the host is found or after the session is created, the
// call has no effect.
void Launcher::quitRunningApp()
{
    m_State->handleEvent(LauncherEvent(LauncherEvent::QuitRunningApp));
}

bool Launcher::isExecuted() const
{
    return m_State->state != StateInit;
}

void Launcher::onComputerFound(NvComputer* computer)
{
    LauncherEvent event(LauncherEvent::ComputerFound);
    event.computer = computer;
    m_State->handleEvent(event);
}

void Launcher::onComputerUpdated(NvComputer* computer)
{
    LauncherEvent event(LauncherEvent::ComputerUpdated);
    event.computer = computer;
    m_State->handleEvent(event);
}

void Launcher::onTimeout()
{
    m_State->handleEvent(LauncherEvent(LauncherEvent::Timedout));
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

} // namespace CliStartStream
