// A loopback HTTPS server (Python's ssl, tests/app/settings/mappingserver.py)
// with a certificate authority made for it by the openssl command line:
// trusted by this process's default TLS configuration only, or, for a server
// that must not be believed, not trusted at all. A plain HTTP listener runs
// beside it as a redirect target. Every request is logged.
#pragma once

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>

namespace qvtest {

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

struct HttpsRequest {
    bool tls;
    QString path;
    QString ifModifiedSince;
};

class HttpsTestServer {
public:
    bool start(bool trusted = true)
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
        if (!openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
                      "-days", "2", "-subj", "/CN=Loopback Test CA"}) ||
            !openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr",
                      "-subj", "/CN=localhost"}) ||
            !openssl({"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                      "-out", "server.pem", "-days", "2", "-extfile", "san.cnf"})) {
            return false;
        }

        // The program's own trust is untouched.
        if (trusted) {
            QFile caFile(d + "/ca.pem");
            if (!caFile.open(QIODevice::ReadOnly)) {
                return false;
            }
            QSslConfiguration config = QSslConfiguration::defaultConfiguration();
            config.addCaCertificate(QSslCertificate(caFile.readAll(), QSsl::Pem));
            QSslConfiguration::setDefaultConfiguration(config);
        }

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
        return true;
    }

    ~HttpsTestServer()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(10000);
        }
    }

    // Every later request gets this reply (a 200 with lastModified becomes a
    // 304 for a request that has a copy at least as new).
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
        setControl(control);
    }

    // The reply as the server script's control object (its other keys:
    // a body of "fill" bytes, an "endless" one).
    void setControl(const QJsonObject& control)
    {
        QFile f(dir.path() + "/control.json.tmp");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QJsonDocument(control).toJson());
        f.close();
        QFile::remove(dir.path() + "/control.json");
        ASSERT_TRUE(f.rename(dir.path() + "/control.json"));
    }

    QList<HttpsRequest> requests() const
    {
        QList<HttpsRequest> out;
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

    QString httpsBase() const { return QString("https://localhost:%1").arg(httpsPort); }
    QString httpBase() const { return QString("http://127.0.0.1:%1").arg(httpPort); }

    QTemporaryDir dir;
    QProcess process;
    int httpsPort = 0;
    int httpPort = 0;

private:
    bool openssl(const QStringList& args)
    {
        QProcess p;
        p.setWorkingDirectory(dir.path());
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start("openssl", args);
        if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
            ADD_FAILURE() << "openssl failed: " << p.readAll().toStdString();
            return false;
        }
        return true;
    }
};

} // namespace qvtest
