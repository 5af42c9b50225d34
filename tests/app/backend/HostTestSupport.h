// Small helpers shared by the host-management tests: waiting with the event
// loop running, capturing log lines, and host records that point at the
// loopback control host.
#pragma once

#include "backend/identitymanager.h"
#include "backend/nvcomputer.h"
#include "settings/path.h"
#include "settings/streamingpreferences.h"

#include "ControlHost.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSettings>
#include <QStringList>
#include <QTcpServer>
#include <QThread>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace hosttest {

// The uniqueid the loopback host reports for its default generation.
inline const char* kSunshineUuid = "9F6C1D1E-2B3A-4C5D-8E9F-0A1B2C3D4E5F";

// Runs the event loop until pred holds or the time runs out.
inline bool waitFor(const std::function<bool()>& pred, int timeoutMs = 20000)
{
    QElapsedTimer timer;
    timer.start();
    while (!pred()) {
        if (timer.elapsed() > timeoutMs) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

// Lets every pool task end, then delivers what they posted to this thread
// (queued signals): afterwards no result of theirs is still on its way.
inline void finishPoolTasks()
{
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::sendPostedEvents();
}

// Holds every request of a host's command handler until opened. Opened at
// the latest when it goes: declared after the host, it lets the handlers go
// before the host stops, however the test ends.
class Gate {
public:
    ~Gate() { open(); }
    // In the handler: counts the request, then waits for the gate.
    void pass()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        passed_++;
        cv_.wait(lock, [this] { return open_; });
    }
    void open()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open_ = true;
        }
        cv_.notify_all();
    }
    // Requests that reached the gate so far.
    int passed() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return passed_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
    int passed_ = 0;
};

// Collects the log lines of every thread while it exists. Threads that are
// still running (polling, pool jobs) may log while it goes: one lock covers
// the capture's registration and its lines.
class LogCapture {
public:
    LogCapture()
    {
        {
            std::lock_guard<std::mutex> lock(mutex());
            instance() = this;
        }
        previous_ = qInstallMessageHandler(&LogCapture::handler);
    }
    ~LogCapture()
    {
        qInstallMessageHandler(previous_);
        std::lock_guard<std::mutex> lock(mutex());
        instance() = nullptr;
    }
    QStringList lines() const
    {
        std::lock_guard<std::mutex> lock(mutex());
        return lines_;
    }
    int count(const QString& needle) const
    {
        int n = 0;
        for (const QString& line : lines()) {
            n += line.contains(needle) ? 1 : 0;
        }
        return n;
    }

private:
    static LogCapture*& instance()
    {
        static LogCapture* current = nullptr;
        return current;
    }
    static std::mutex& mutex()
    {
        static std::mutex lock;
        return lock;
    }
    static void handler(QtMsgType, const QMessageLogContext&, const QString& msg)
    {
        std::lock_guard<std::mutex> lock(mutex());
        if (LogCapture* self = instance()) {
            self->lines_.append(msg);
        }
    }
    QStringList lines_;
    QtMessageHandler previous_ = nullptr;
};

inline QSslCertificate certOf(const testhost::TlsCredentials& creds)
{
    return QSslCertificate(QByteArray::fromStdString(creds.certPem), QSsl::Pem);
}

// A TCP port on loopback where nothing listens.
inline unsigned short closedPort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

// Keeps the settings store free of real servers: nothing may leave loopback.
// Also makes the client identity first, on this thread, as the program's
// start-up does before any job or polling thread can ask for it.
inline void keepDownloadsLocal()
{
    QSettings().setValue("compatserver", QString("http://127.0.0.1:%1").arg(closedPort()));
    IdentityManager::get();
}

// A stored record of the loopback host, reachable at its HTTP port, pinned
// to its certificate when paired.
inline NvComputer* makeRecord(const testhost::ControlHost& host, bool pinned,
                              const QString& uuid = QString::fromLatin1(kSunshineUuid))
{
    auto* computer = new NvComputer();
    computer->hostName = "sunshine-host";
    computer->uuid = uuid;
    computer->manualAddress = NvAddress("127.0.0.1", host.httpPort());
    if (pinned) {
        computer->serverCert = certOf(host.serverCredentials());
    }
    return computer;
}

inline void pairWith(testhost::ControlHost& host)
{
    host.addPairedClient(IdentityManager::get()->getCertificate().toStdString());
}

// Writes the records as the stored host list the manager loads.
inline void storeHostList(const QList<NvComputer*>& records)
{
    QSettings settings;
    settings.beginWriteArray("hosts");
    for (int i = 0; i < records.size(); i++) {
        settings.setArrayIndex(i);
        records[i]->serialize(settings, false);
    }
    settings.endArray();
}

// Host-manager tests: downloads kept local, default paths, and preferences
// with mDNS off unless a test turns it on.
class ManagerTestBase : public ::testing::Test {
protected:
    void SetUp() override
    {
        keepDownloadsLocal();
        Path::initialize(false);
        prefs = std::make_unique<StreamingPreferences>();
        prefs->enableMdns = false;
    }

    std::unique_ptr<StreamingPreferences> prefs;
};

} // namespace hosttest
