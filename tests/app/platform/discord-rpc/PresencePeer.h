#pragma once
// Runs presencepeer.py (a chat-client stand-in on a Unix socket) and reads
// what it reports, pumping the client under test while waiting.

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>

#include <sys/stat.h>
#include <sys/types.h>

namespace PresenceTest {

// Generous: the machine running the tests may be busy.
constexpr std::chrono::seconds kDeadline(60);

inline QString peerScriptSource()
{
    return QString::fromLocal8Bit(qgetenv("QV_SOURCE_DIR")) + "/tests/app/platform/discord-rpc/presencepeer.py";
}

// A temporary runtime directory that the client finds through
// $XDG_RUNTIME_DIR, with a copy of the peer script that any user can run.
class RuntimeDir
{
public:
    RuntimeDir()
        : m_Dir(QDir::tempPath() + "/qv-presence-XXXXXX")
    {
        // Readable by all, so a peer running as another user can load its script.
        m_Valid = m_Dir.isValid() && QFile::copy(peerScriptSource(), script()) &&
                  chmod(QFile::encodeName(m_Dir.path()).constData(), 0755) == 0;
        m_Saved = qgetenv("XDG_RUNTIME_DIR");
        m_HadSaved = qEnvironmentVariableIsSet("XDG_RUNTIME_DIR");
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_Dir.path()));
    }
    ~RuntimeDir()
    {
        if (m_HadSaved) {
            qputenv("XDG_RUNTIME_DIR", m_Saved);
        }
        else {
            qunsetenv("XDG_RUNTIME_DIR");
        }
    }
    bool isValid() const { return m_Valid; }
    QString path() const { return m_Dir.path(); }
    QString script() const { return m_Dir.path() + "/presencepeer.py"; }
    QString socket(int index) const { return m_Dir.path() + "/discord-ipc-" + QString::number(index); }

    // Lets another user create its socket here.
    bool openToEveryone() { return chmod(QFile::encodeName(m_Dir.path()).constData(), 0777) == 0; }

private:
    QTemporaryDir m_Dir;
    bool m_Valid = false;
    QByteArray m_Saved;
    bool m_HadSaved = false;
};

class Peer
{
public:
    Peer(const RuntimeDir& dir, int socketIndex, const QString& scenario, std::optional<uid_t> runAs = std::nullopt)
    {
        QStringList args;
        QString program = "/usr/bin/python3";
        if (runAs) {
            args << QString("--reuid=%1").arg(*runAs) << QString("--regid=%1").arg(*runAs) << "--clear-groups"
                 << program;
            program = "/usr/bin/setpriv";
        }
        args << dir.script() << dir.socket(socketIndex) << scenario;
        m_Process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_Process.start(program, args);
    }

    ~Peer()
    {
        if (m_Process.state() != QProcess::NotRunning) {
            m_Process.kill();
            m_Process.waitForFinished(30000);
        }
    }

    // Waits until the socket listens.
    bool start()
    {
        return m_Process.waitForStarted(30000) &&
               waitFor([this] { return !matching("listening").isEmpty(); }, [] {});
    }

    // Pumps the client and reads reports until done() holds; false at the deadline.
    bool waitFor(const std::function<bool()>& done, const std::function<void()>& pump)
    {
        const auto deadline = std::chrono::steady_clock::now() + kDeadline;
        for (;;) {
            pump();
            readReports();
            if (done()) {
                return true;
            }
            if (std::chrono::steady_clock::now() > deadline || m_Process.state() == QProcess::NotRunning) {
                readReports();
                return done();
            }
            // Bounded wait for the peer's next report; the client is pumped again either way.
            m_Process.waitForReadyRead(10);
        }
    }

    void sendLine() { m_Process.write("go\n"); m_Process.waitForBytesWritten(30000); }

    const QList<QJsonObject>& reports() const { return m_Reports; }

    QList<QJsonObject> matching(const QString& event, int conn = 0) const
    {
        QList<QJsonObject> found;
        for (const QJsonObject& r : m_Reports) {
            if (r.value("ev").toString() == event && (conn == 0 || r.value("conn").toInt() == conn)) {
                found.append(r);
            }
        }
        return found;
    }

    // Frames of one opcode the peer received.
    QList<QJsonObject> frames(int opcode, int conn = 0) const
    {
        QList<QJsonObject> found;
        for (const QJsonObject& r : matching("frame", conn)) {
            if (r.value("op").toInt() == opcode) {
                found.append(r);
            }
        }
        return found;
    }

    // SET_ACTIVITY commands the peer received, in order.
    QList<QJsonObject> setActivities(int conn = 0) const
    {
        QList<QJsonObject> found;
        for (const QJsonObject& r : frames(1, conn)) {
            const QJsonObject command = r.value("json").toObject();
            if (command.value("cmd").toString() == "SET_ACTIVITY") {
                found.append(command);
            }
        }
        return found;
    }

    // Whether the newest SET_ACTIVITY received shows this state.
    bool showing(const QString& state, int conn = 0) const
    {
        const QList<QJsonObject> sets = setActivities(conn);
        return !sets.isEmpty() &&
               sets.last().value("args").toObject().value("activity").toObject().value("state").toString() == state;
    }

    bool closed(int conn) const { return !matching("closed", conn).isEmpty(); }

private:
    void readReports()
    {
        while (m_Process.canReadLine()) {
            const QByteArray line = m_Process.readLine();
            m_Reports.append(QJsonDocument::fromJson(line).object());
        }
    }

    QProcess m_Process;
    QList<QJsonObject> m_Reports;
};

} // namespace PresenceTest
