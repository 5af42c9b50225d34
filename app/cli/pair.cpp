/*
 * Pairs with a host by PIN as a small state machine. The slots wrap what they receive in a
 * LauncherEvent and pass it to handleEvent(), which moves from seeking the computer to pairing and
 * then to complete or failed. Each event is checked against the current state, so late or repeated
 * notices are dropped. A run starts once, by execute(), and ends with success() or failed(),
 * giving up the polling reference just before.
 */
#include "cli/pair.h"

#include "backend/computermanager.h"
#include "backend/nvcomputer.h"
#include "cli/computerseeker.h"
#include "cli/launchersupport.h"

#include <QCoreApplication>

namespace CliPair {

namespace {

const int kSeekTimeoutMs = 10000;

enum State {
    StateInit,
    StateSeekComputer,
    StatePairing,
    StateFailure,
    StateComplete,
};

} // namespace

// A slot fills just the inherited fields its event needs before handing it over; the timeout event
// carries nothing but its type.
struct LauncherEvent : LauncherEventFields {
    enum Type {
        ComputerFound,
        Executed,
        PairingCompleted,
        Timedout,
    };

    explicit LauncherEvent(Type type) : type(type) {}

    Type type;
};

class LauncherState
{
public:
    LauncherState(Launcher* q, QString computerName, QString predefinedPin)
        : q(q), computerName(computerName), predefinedPin(predefinedPin)
    {
    }

    void handleEvent(const LauncherEvent& event)
    {
        switch (event.type) {
        case LauncherEvent::Executed:
            // A second execute() is ignored, also after a failure, because no path leads back to
            // StateInit.
            if (state != StateInit) {
                return;
            }
            state = StateSeekComputer;
            computerManager = event.computerManager;
            polling.take(computerManager);
            QObject::connect(computerManager, &ComputerManager::pairingCompleted, q, &Launcher::onPairingCompleted);
            // A PIN passed in wins; an empty one is replaced before the search, so the same value
            // reaches both the pairing request and the signal.
            if (predefinedPin.isEmpty()) {
                predefinedPin = computerManager->generatePinString();
            }
            computerSeeker = new ComputerSeeker(computerManager, computerName, q);
            QObject::connect(computerSeeker, &ComputerSeeker::computerFound, q, &Launcher::onComputerFound);
            QObject::connect(computerSeeker, &ComputerSeeker::errorTimeout, q, &Launcher::onTimeout);
            computerSeeker->start(kSeekTimeoutMs);
            emit q->searchingComputer();
            break;

        case LauncherEvent::ComputerFound: {
            if (state != StateSeekComputer) {
                return;
            }
            const FoundHost found = FoundHost::of(event.computer);
            // A host that is already paired ends the run as a failure; pairHost() is not reached
            // for it.
            if (found.paired) {
                fail(QCoreApplication::translate("QObject", "%1 is already paired").arg(found.hostName));
                return;
            }
            // Set before the request goes out, since a completion arriving in any other state is
            // discarded.
            state = StatePairing;
            computerManager->pairHost(event.computer, predefinedPin);
            emit q->pairing(found.hostName, predefinedPin);
            break;
        }

        case LauncherEvent::PairingCompleted:
            if (state != StatePairing) {
                return;
            }
            if (event.text.isEmpty()) {
                state = StateComplete;
                polling.release();
                emit q->success();
            }
            else {
                fail(event.text);
            }
            break;

        case LauncherEvent::Timedout:
            if (state != StateSeekComputer) {
                return;
            }
            // computerSeeker is set by now: StateSeekComputer is entered only in the Executed
            // branch, which creates it.
            fail(computerSeeker->failureText(
                QCoreApplication::translate("QObject", "Failed to connect to %1").arg(computerName)));
            break;
        }
    }

    // Shared end of each failing path. The state changes first, so anything the signal's receivers
    // trigger meets a finished run.
    void fail(const QString& text)
    {
        state = StateFailure;
        polling.release();
        emit q->failed(text);
    }

    Launcher* q;
    QString computerName;
    QString predefinedPin;
    ComputerManager* computerManager = nullptr;
    ComputerSeeker* computerSeeker = nullptr;
    PollingRef polling;
    int state = StateInit;
};

Launcher::Launcher(QString computerName, QString predefinedPin, QObject* parent)
    : QObject(parent), m_State(new LauncherState(this, computerName, predefinedPin))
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
    return m_State->state != StateInit;
}

void Launcher::onComputerFound(NvComputer* computer)
{
    LauncherEvent event(LauncherEvent::ComputerFound);
    event.computer = computer;
    m_State->handleEvent(event);
}

void Launcher::onPairingCompleted(NvComputer* computer, QString error)
{
    LauncherEvent event(LauncherEvent::PairingCompleted);
    event.computer = computer;
    event.text = error;
    m_State->handleEvent(event);
}

void Launcher::onTimeout()
{
    m_State->handleEvent(LauncherEvent(LauncherEvent::Timedout));
}

} // namespace CliPair
