#include "main/signalhandling.h"

#include "main/logging.h"

#include "streaming/session.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <SDL.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <mutex>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// [0] is written by the handler, [1] read by the thread.
int g_SignalSockets[2] = {-1, -1};
std::atomic<int> g_SignalsHandled{0};
constexpr int kLastLineWaitMs = 2000;

// The thread reaches the application object only under this lock, and only
// while main has not taken it back (the object is about to go).
std::mutex g_ApplicationLock;
bool g_ApplicationUsable = true;

// The signal whose quit the event loop carried out; main thread only.
int g_QuitSignal = 0;

// Queued: a quit asked for before the event loop runs would be lost, and so
// would the program's answer to the signal. Nothing once the application
// object is no longer there to be told.
void postQuit(int signal)
{
    std::lock_guard<std::mutex> lock(g_ApplicationLock);
    QCoreApplication* app = g_ApplicationUsable ? QCoreApplication::instance() : nullptr;
    if (app == nullptr) {
        return;
    }
    QMetaObject::invokeMethod(
        app,
        [signal] {
            if (g_QuitSignal == 0) {
                g_QuitSignal = signal;
            }
            QCoreApplication::quit();
        },
        Qt::QueuedConnection);
}

void exitOnSecondSignal()
{
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Exiting immediately on second signal");
    // While a stream runs lines are written by the logger pool, which _exit
    // would cut off: this one, the last, belongs in the log. Bounded, since
    // a stuck disk must not stop the exit.
    LogSink::drainPool(kLastLineWaitMs);
    _exit(1);
}

void handleSignal(int signal)
{
    // Whatever the interrupted code was doing with errno stays as it was.
    const int savedErrno = errno;
    // Never blocks: with the thread far behind, a signal more changes
    // nothing (the thread already has one to act on).
    (void)send(g_SignalSockets[0], &signal, sizeof(signal), MSG_DONTWAIT | MSG_NOSIGNAL);
    errno = savedErrno;
}

bool readSignal(int& signal)
{
    for (;;) {
        ssize_t got = recv(g_SignalSockets[1], &signal, sizeof(signal), MSG_WAITALL);
        if (got == static_cast<ssize_t>(sizeof(signal))) {
            return true;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        return false;
    }
}

int signalHandlerThread(void*)
{
    // The last session interrupted here, by serial: a later session may
    // live at the same address and is another stream.
    bool interruptedAny = false;
    uint64_t lastInterruptedSerial = 0;
    bool exitPending = false;

    int signal;
    while (readSignal(signal)) {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Received signal: %d", signal);

        // A start still waiting for an earlier stream's clean-up is not the
        // active session yet; it ends too.
        Session::interruptWaitingStarts();

        // Held for the whole step: the clean-up cannot free the session
        // while it is being interrupted.
        if (Session::ActiveRef session = Session::active()) {
            if ((interruptedAny && session->serial() == lastInterruptedSerial) || exitPending) {
                exitOnSecondSignal();
            }

            if (signal == SIGTERM) {
                // The program ends once the stream is torn down.
                session->setShouldExit(false);
                exitPending = true;
            }
            else {
                exitPending = false;
            }

            session->interrupt();
            interruptedAny = true;
            lastInterruptedSerial = session->serial();
        }
        else {
            if (exitPending) {
                exitOnSecondSignal();
            }

            postQuit(signal);
            exitPending = true;
        }

        g_SignalsHandled.fetch_add(1);
    }

    return 0;
}

} // namespace

bool configureSignalHandlers()
{
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_SignalSockets) < 0) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "socketpair() failed: %d", errno);
        return false;
    }
    // The handler's end never blocks; the thread's end does.
    fcntl(g_SignalSockets[0], F_SETFL, fcntl(g_SignalSockets[0], F_GETFL) | O_NONBLOCK);

    SDL_Thread* thread = SDL_CreateThread(signalHandlerThread, "Signal Handler", nullptr);
    if (thread == nullptr) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_CreateThread() failed: %s", SDL_GetError());
        close(g_SignalSockets[0]);
        close(g_SignalSockets[1]);
        g_SignalSockets[0] = g_SignalSockets[1] = -1;
        return false;
    }
    SDL_DetachThread(thread);

    struct sigaction action = {};
    action.sa_handler = handleSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    return true;
}

int signalsHandled()
{
    return g_SignalsHandled.load();
}

int quittingSignal()
{
    return g_QuitSignal;
}

void releaseApplicationFromSignals()
{
    std::lock_guard<std::mutex> lock(g_ApplicationLock);
    g_ApplicationUsable = false;
}
