// A program with the signal handling installed the way the entry point does,
// driven by the signal tests: it reports on standard output what it reached
// and waits on standard input where the test decides what happens next.
//
//   signal_probe idle           the event loop, nothing running
//   signal_probe before-exec    a SIGINT handled before the event loop runs
//   signal_probe sessions N     N sessions in turn, each at the same address
//   signal_probe sessions N slow-log
//                               the same, logging as during a stream (lines
//                               queued for the logger thread) to a slow disk
//   signal_probe app-going      a signal while the application object is
//                               being destroyed, after the entry point's
//                               hand-back: whether the thread still told it
#include "main/logging.h"
#include "main/signalhandling.h"
#include "streaming/session.h"

#include <QCoreApplication>
#include <QIODevice>
#include <QTimer>

#include <SDL.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include <poll.h>
#include <unistd.h>

// Reads what the signal thread did to a session.
struct SessionProbe {
    static bool interrupted(Session& s)
    {
        std::lock_guard<std::mutex> lock(s.m_StateLock);
        return s.m_InterruptRequested;
    }
    static bool shouldExit(Session& s) { return s.shouldExit.load(); }
};

namespace {

void report(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Waits until the test closes standard input, or sends a line. The wait is
// a poll() made from here, not a read inside the C library's stdio: a signal
// always ends poll() (the handler is installed with SA_RESTART, which would
// resume a read), and the race checker, which runs a handler only when the
// interrupted call returns to code it sees, then runs it.
void waitForTest()
{
    for (;;) {
        pollfd input = {STDIN_FILENO, POLLIN, 0};
        if (poll(&input, 1, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        char c;
        const ssize_t got = read(STDIN_FILENO, &c, 1);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0 || c == '\n') {
            return;
        }
    }
}

template <typename Pred> bool waitUntil(Pred pred)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Standard error behind a disk that takes its time with every write, so
// queued log lines are still queued when the process decides to exit.
class SlowStandardError : public QIODevice
{
public:
    SlowStandardError() { open(QIODevice::WriteOnly | QIODevice::Unbuffered); }

protected:
    qint64 readData(char*, qint64) override { return -1; }
    qint64 writeData(const char* data, qint64 length) override
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        qint64 done = 0;
        while (done < length) {
            const ssize_t wrote = ::write(STDERR_FILENO, data + done, static_cast<size_t>(length - done));
            if (wrote < 0 && errno == EINTR) {
                continue;
            }
            if (wrote <= 0) {
                return -1;
            }
            done += wrote;
        }
        return length;
    }
};

void logAsDuringAStream()
{
    static SlowStandardError device;
    LogSink::setOutputDevice(&device);
    LogSink::limitPoolToOneThread();
    LogSink::installHandlers();
    g_AsyncLoggingEnabled.store(1);
}

int runEventLoop(QCoreApplication& app)
{
    // The application's shut-down waits for the test, so a further signal
    // can arrive while it runs.
    QObject::connect(&app, &QCoreApplication::aboutToQuit, [] {
        report("about-to-quit");
        waitForTest();
    });
    QTimer::singleShot(0, [] { report("running"); });
    const int code = app.exec();
    report("shut-down " + std::to_string(code));
    return code;
}

int runSessions(int count)
{
    NvApp app;
    // One storage for every session: each later one has the address of the
    // one before.
    alignas(Session) static unsigned char storage[sizeof(Session)];
    for (int i = 1; i <= count; i++) {
        Session* session = new (storage) Session(nullptr, app);
        session->makeActive();
        report("active " + std::to_string(i) + " " + std::to_string(reinterpret_cast<uintptr_t>(session)));
        if (!waitUntil([&] { return SessionProbe::interrupted(*session); })) {
            return 3;
        }
        report("interrupted " + std::to_string(i) + " exit=" + (SessionProbe::shouldExit(*session) ? "1" : "0"));
        // The stream ends when the test says so.
        waitForTest();
        session->releaseActive();
        session->~Session();
        report("ended " + std::to_string(i));
    }
    report("idle");
    waitForTest();
    return 0;
}

// The application object of the entry point, in the middle of its
// destruction: the object is still there (so a thread that asks for the
// instance still gets it) while its parts go one by one.
class GoingApplication : public QCoreApplication
{
public:
    using QCoreApplication::QCoreApplication;
    ~GoingApplication() override
    {
        report("destroying");
        // Raised here rather than sent by the test: the race checker runs a
        // handler for a signal from outside only once the thread is back in
        // code it sees, and may then never run it; one the thread sends
        // itself is handled at once.
        raise(SIGINT);
        if (!waitUntil([] { return signalsHandled() == 1; })) {
            report("not handled");
            return;
        }
        // Whatever the thread posted to the object would be delivered here.
        QCoreApplication::sendPostedEvents(this, 0);
        report(quittingSignal() != 0 ? "told" : "left alone");
    }
};

int runApplicationGoing(int argc, char** argv)
{
    auto* app = new GoingApplication(argc, argv);
    if (!configureSignalHandlers()) {
        return 4;
    }
    report("installed");
    // As the entry point does before the object goes.
    releaseApplicationFromSignals();
    delete app;
    report("gone");
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        return 2;
    }
    if (std::string(argv[1]) == "app-going") {
        return runApplicationGoing(argc, argv);
    }
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName("Quorvalen Game Streaming Project");
    QCoreApplication::setApplicationName("Quorvalen");
    SDL_LogSetAllPriority(SDL_LOG_PRIORITY_INFO);

    if (!configureSignalHandlers()) {
        return 4;
    }
    report("installed");

    const std::string mode = argv[1];
    if (mode == "idle") {
        return runEventLoop(app);
    }
    if (mode == "before-exec") {
        raise(SIGINT);
        if (!waitUntil([] { return signalsHandled() == 1; })) {
            return 3;
        }
        report("handled");
        return runEventLoop(app);
    }
    if (mode == "sessions" && argc > 2) {
        if (argc > 3 && std::string(argv[3]) == "slow-log") {
            logAsDuringAStream();
        }
        return runSessions(std::atoi(argv[2]));
    }
    return 2;
}
