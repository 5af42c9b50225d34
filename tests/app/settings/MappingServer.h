// A loopback HTTPS server for the mapping database download (Python's ssl,
// mappingserver.py), with a certificate authority made for the test by the
// openssl command line and trusted by this process only.
#pragma once

#include "settings/mappingfetcher.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSettings>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>

namespace mappingtest {

inline bool runTool(const QString& program, const QStringList& args, const QString& dir)
{
    QProcess p;
    p.setWorkingDirectory(dir);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        ADD_FAILURE() << program.toStdString() << " failed: " << p.readAll().toStdString();
        return false;
    }
    return true;
}

// Runs the Qt event loop until done() holds or the deadline passes.
inline bool pumpUntil(const std::function<bool()>& done, int timeoutMs = 30000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs) {
            return false;
        }
        QEventLoop loop;
        QTimer::singleShot(10, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

struct Request {
    bool tls;
    QString path;
    QString ifModifiedSince;
};

class MappingServer {
public:
    bool start()
    {
        if (!dir.isValid()) {
            return false;
        }
        const QString d = dir.path();
        QFile ext(d + "/san.cnf");
        if (!ext.open(QIODevice::WriteOnly)) {
            return false;
        }
        ext.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                  "basicConstraints=CA:FALSE\n"
                  "extendedKeyUsage=serverAuth\n");
        ext.close();
        if (!runTool("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out",
                                 "ca.pem", "-days", "2", "-subj", "/CN=Mapping Test CA"},
                     d) ||
            !runTool("openssl", {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out",
                                 "server.csr", "-subj", "/CN=localhost"},
                     d) ||
            !runTool("openssl", {"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                                 "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "san.cnf"},
                     d)) {
            return false;
        }

        // Trusted by this process's default TLS configuration only; the
        // program's own trust is untouched.
        QFile caFile(d + "/ca.pem");
        if (!caFile.open(QIODevice::ReadOnly)) {
            return false;
        }
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        config.addCaCertificate(QSslCertificate(caFile.readAll(), QSsl::Pem));
        QSslConfiguration::setDefaultConfiguration(config);

        setReply(200, "");
        QFile::remove(d + "/requests.log");
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start("/usr/bin/python3",
                      {QString(qgetenv("QV_SOURCE_DIR")) + "/tests/app/settings/mappingserver.py", "--cert",
                       d + "/server.pem", "--key", d + "/server.key", "--control", d + "/control.json", "--log",
                       d + "/requests.log", "--ports", d + "/ports"});
        if (!process.waitForStarted(10000)) {
            return false;
        }
        QFile ports(d + "/ports");
        QElapsedTimer timer;
        timer.start();
        while (!ports.exists()) {
            if (timer.elapsed() > 30000 || process.state() == QProcess::NotRunning) {
                return false;
            }
            QThread::msleep(10);
        }
        if (!ports.open(QIODevice::ReadOnly)) {
            return false;
        }
        const QList<QByteArray> parts = ports.readAll().trimmed().split(' ');
        if (parts.size() != 2) {
            return false;
        }
        httpsPort = parts[0].toInt();
        httpPort = parts[1].toInt();
        QSettings().setValue(MappingFetcher::kServerSettingKey, QString("https://localhost:%1/").arg(httpsPort));
        return true;
    }

    ~MappingServer()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(10000);
        }
    }

    void setReply(int status, const QByteArray& body, qint64 lastModified = -1, const QString& location = {})
    {
        QJsonObject control;
        control["status"] = status;
        control["body"] = QString::fromUtf8(body);
        if (lastModified >= 0) {
            control["last_modified"] = lastModified;
        }
        if (!location.isEmpty()) {
            control["location"] = location;
        }
        QFile f(dir.path() + "/control.json.tmp");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QJsonDocument(control).toJson());
        f.close();
        QFile::remove(dir.path() + "/control.json");
        ASSERT_TRUE(f.rename(dir.path() + "/control.json"));
    }

    QList<Request> requests() const
    {
        QList<Request> out;
        QFile f(dir.path() + "/requests.log");
        if (!f.open(QIODevice::ReadOnly)) {
            return out;
        }
        for (const QByteArray& line : f.readAll().split('\n')) {
            if (line.trimmed().isEmpty()) {
                continue;
            }
            const QJsonObject o = QJsonDocument::fromJson(line).object();
            out.append({o["tls"].toBool(), o["path"].toString(), o["ims"].toString()});
        }
        return out;
    }

    void clearRequests() { QFile::remove(dir.path() + "/requests.log"); }

    QTemporaryDir dir;
    QProcess process;
    int httpsPort = 0;
    int httpPort = 0;
};

} // namespace mappingtest
