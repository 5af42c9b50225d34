// The real program started by a test: a home, configuration, cache and
// runtime directory of its own, every server it might contact pointed at a
// closed loopback port, its window on the test's X server, and its log file
// read as it is written.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "../streaming/XvfbServer.h"

#include <csignal>
#include <memory>
#include <optional>
#include <sys/types.h>

namespace programtest {

constexpr int kBoundMs = 120000;
const char* const kOrganization = "Quorvalen Game Streaming Project";
const char* const kApplication = "Quorvalen";
// Written once the event loop runs and the host grid is on screen.
const char* const kReadyLine = "Host grid's first frame shown";

// The X server the programs of one test binary put their windows on.
class XServerEnvironment : public ::testing::Environment {
public:
    void SetUp() override { xvfb_ = std::make_unique<streamtest::XvfbServer>("1280x720x24"); }
    void TearDown() override { xvfb_.reset(); }
    bool running() const { return xvfb_ && xvfb_->running(); }

private:
    std::unique_ptr<streamtest::XvfbServer> xvfb_;
};

inline XServerEnvironment* addXServerEnvironment()
{
    return static_cast<XServerEnvironment*>(::testing::AddGlobalTestEnvironment(new XServerEnvironment));
}

// What a test's settings file holds so that nothing leaves the machine.
inline void writeLoopbackSettings(const QString& file, QSettings::Format format)
{
    QSettings settings(file, format);
    settings.setValue("updateserver", "https://127.0.0.1:1");
    settings.setValue("compatserver", "https://127.0.0.1:1");
    settings.setValue("mappingserver", "https://127.0.0.1:1");
    settings.setValue("connectivitytestserver", "127.0.0.1");
    settings.setValue("connectivitytestport", 1);
    settings.setValue("stunserver", "127.0.0.1");
    settings.setValue("stunport", 1);
    settings.setValue("mdns", false);
    settings.setValue("richpresence", false);
    settings.sync();
}

// A private home for one or more runs of the program.
class ProgramHome {
public:
    ProgramHome() : dir_(QDir::tempPath() + "/qv-program-XXXXXX")
    {
        for (const char* sub : {"config", "cache", "data", "runtime"}) {
            QDir().mkpath(dir_.path() + "/" + sub);
        }
        QFile::setPermissions(dir_.path() + "/runtime", QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                             QFileDevice::ExeOwner);
        writeLoopbackSettings(configFile(), QSettings::NativeFormat);
    }

    bool valid() const { return dir_.isValid(); }
    QString path() const { return dir_.path(); }
    QString configFile() const
    {
        return dir_.path() + "/config/" + kOrganization + "/" + kApplication + ".conf";
    }
    // Where an installed (not portable) program keeps its logs.
    QString installedLogDir() const
    {
        return dir_.path() + "/cache/" + kOrganization + "/" + kApplication + "/logs";
    }
    QString installedQmlCacheDir() const
    {
        return dir_.path() + "/cache/" + kOrganization + "/" + kApplication + "/qmlcache";
    }

    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", path());
        env.insert("XDG_CONFIG_HOME", path() + "/config");
        env.insert("XDG_CACHE_HOME", path() + "/cache");
        env.insert("XDG_DATA_HOME", path() + "/data");
        env.insert("XDG_RUNTIME_DIR", path() + "/runtime");
        for (const char* name : {"QT_QPA_PLATFORM", "QML_DISK_CACHE_PATH", "FORCE_QT_GLES", "XDG_CURRENT_DESKTOP",
                                 "SDL_VIDEODRIVER", "QSG_INFO", "QT_LOGGING_RULES", "XDG_SESSION_TYPE",
                                 "WAYLAND_DISPLAY"}) {
            env.remove(name);
        }
        // No bus to reach and none to start: without an address libdbus
        // forks dbus-launch from a threaded program, and under the
        // sanitizer that child can spin forever between fork and exec.
        env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qv-test-bus");
        env.insert("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/qv-test-bus");
        // The libraries under the program (D-Bus, the GL driver) keep
        // allocations to the end; the program's own code has its leak
        // checks in the unit tests.
        env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":detect_leaks=0");
        return env;
    }

private:
    QTemporaryDir dir_;
};

class ProgramRun {
public:
    ProgramRun() = default;
    ~ProgramRun()
    {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(kBoundMs);
        }
    }
    ProgramRun(const ProgramRun&) = delete;
    ProgramRun& operator=(const ProgramRun&) = delete;

    // Unset variables are removed from env; set ones replace.
    void start(const QProcessEnvironment& env, const QString& workingDirectory = QString(),
               const QStringList& arguments = {})
    {
        process_.setProcessEnvironment(env);
        if (!workingDirectory.isEmpty()) {
            process_.setWorkingDirectory(workingDirectory);
        }
        process_.setProcessChannelMode(QProcess::SeparateChannels);
        process_.setStandardInputFile(QProcess::nullDevice());
        process_.setStandardOutputFile(QProcess::nullDevice());
        process_.start(QStringLiteral(QUORVALEN_PATH), arguments);
        process_.waitForStarted(kBoundMs);
    }

    bool running() const { return process_.state() == QProcess::Running; }
    qint64 pid() const { return process_.processId(); }
    void signal(int number) { ::kill(static_cast<pid_t>(process_.processId()), number); }

    // The log file named on standard error ("Redirecting log output to"),
    // empty when the program ended or the bound passed first.
    QString waitForLogPath()
    {
        const QString prefix = QStringLiteral("Redirecting log output to ");
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < kBoundMs) {
            stderr_ += process_.readAllStandardError();
            const int at = stderr_.indexOf(prefix.toUtf8());
            if (at >= 0) {
                const int end = stderr_.indexOf('\n', at);
                if (end >= 0) {
                    logPath_ = QString::fromUtf8(stderr_.mid(at + prefix.size(), end - at - prefix.size()));
                    return logPath_;
                }
            }
            if (process_.state() == QProcess::NotRunning) {
                return QString();
            }
            process_.waitForReadyRead(200);
        }
        return QString();
    }

    // True once the log holds text; false when the program ended or the
    // bound passed first.
    bool waitForLog(const QString& text)
    {
        if (logPath_.isEmpty() && waitForLogPath().isEmpty()) {
            return false;
        }
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < kBoundMs) {
            if (log().contains(text)) {
                return true;
            }
            if (process_.state() == QProcess::NotRunning) {
                return log().contains(text);
            }
            // Returns early when the program ends.
            process_.waitForFinished(100);
        }
        return false;
    }

    bool waitUntilReady() { return waitForLog(kReadyLine); }

    QString log() const
    {
        QFile file(logPath_);
        if (!file.open(QIODevice::ReadOnly)) {
            return QString();
        }
        return QString::fromUtf8(file.readAll());
    }
    const QString& logPath() const { return logPath_; }

    // The exit status, or -1000 when the program did not end by itself
    // within the bound or was ended by a signal.
    int exitCode()
    {
        if (!process_.waitForFinished(kBoundMs) || process_.exitStatus() != QProcess::NormalExit) {
            return -1000;
        }
        stderr_ += process_.readAllStandardError();
        return process_.exitCode();
    }

    // Ends an idle program the way a user's session would (SIGTERM) and
    // returns its exit status.
    int stop()
    {
        signal(SIGTERM);
        return exitCode();
    }

    QString errors() const { return QString::fromUtf8(stderr_); }

private:
    QProcess process_;
    QByteArray stderr_;
    QString logPath_;
};

} // namespace programtest
