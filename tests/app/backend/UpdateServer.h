// A loopback HTTPS server for the update manifest: the mapping tests'
// server (Python's ssl, tests/app/settings/mappingserver.py) with a
// certificate authority of its own, made by the openssl command line and
// trusted by this process, or, for an untrusted server, left untrusted.
#pragma once

#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

namespace updatetest {

struct Request {
    bool tls;
    QString path;
};

// Drives a child server process through files in one temporary directory: setReply() writes the
// answer to give, requests() reads back the log, and start() learns the ports from a third file.
// Call start() before httpsBase() or httpBase(), as both ports are 0 until then.
class UpdateServer {
public:
    // The trusted flag changes only this process: the certificates and the server's arguments are
    // the same either way. Returns false at the first step that fails.
    bool start(bool trusted)
    {
        if (!dir.isValid()) {
            return false;
        }
        const QString d = dir.path();
        QFile ext(d + "/san.cnf");
        if (!ext.open(QIODevice::WriteOnly)) {
            return false;
        }
        // These go in through -extfile because x509 -req does not copy extensions from the request
        // by default. localhost has to be listed, since httpsBase() connects by that name.
        ext.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                  "basicConstraints=CA:FALSE\n"
                  "extendedKeyUsage=serverAuth\n");
        ext.close();
        // The order matters: the last command signs server.csr with the authority made by the
        // first. -nodes leaves the keys without a passphrase, so nothing stops to prompt for one.
        if (!run({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days",
                  "2", "-subj", "/CN=Update Test CA"}) ||
            !run({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr", "-subj",
                  "/CN=localhost"}) ||
            !run({"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                  "-out", "server.pem", "-days", "2", "-extfile", "san.cnf"})) {
            return false;
        }

        if (trusted) {
            QFile caFile(d + "/ca.pem");
            if (!caFile.open(QIODevice::ReadOnly)) {
                return false;
            }
            // The default configuration is shared by the whole process, so connections set up from
            // it after this point accept certificates signed by the test authority.
            QSslConfiguration config = QSslConfiguration::defaultConfiguration();
            config.addCaCertificate(QSslCertificate(caFile.readAll(), QSsl::Pem));
            QSslConfiguration::setDefaultConfiguration(config);
        }

        setReply(200, "");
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
        // The ports are known only once the server has written them, so look every 10 ms for up to
        // 30 s.
        while (!ports.exists()) {
            if (timer.elapsed() > 30000 || process.state() == QProcess::NotRunning) {
                return false;
            }
            QThread::msleep(10);
        }
        if (!ports.open(QIODevice::ReadOnly)) {
            return false;
        }
        // The HTTPS port comes first: "40001 40002" gives httpsPort 40001 and httpPort 40002.
        const QList<QByteArray> parts = ports.readAll().trimmed().split(' ');
        if (parts.size() != 2) {
            return false;
        }
        httpsPort = parts[0].toInt();
        httpPort = parts[1].toInt();
        return true;
    }

    ~UpdateServer()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(10000);
        }
    }

    QString httpsBase() const { return QString("https://localhost:%1").arg(httpsPort); }
    QString httpBase() const { return QString("http://127.0.0.1:%1").arg(httpPort); }

    void setReply(int status, const QByteArray& body, const QString& location = {})
    {
        QJsonObject control;
        control["status"] = status;
        control["body"] = QString::fromUtf8(body);
        if (!location.isEmpty()) {
            control["location"] = location;
        }
        // Written under another name and then renamed, so control.json never holds half a reply.
        // The old file is removed first because QFile::rename() does not overwrite.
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
        // A missing log counts as no requests, which is also the state clearRequests() leaves.
        if (!f.open(QIODevice::ReadOnly)) {
            return out;
        }
        for (const QByteArray& line : f.readAll().split('\n')) {
            if (line.trimmed().isEmpty()) {
                continue;
            }
            const QJsonObject o = QJsonDocument::fromJson(line).object();
            out.append({o["tls"].toBool(), o["path"].toString()});
        }
        return out;
    }

    void clearRequests() { QFile::remove(dir.path() + "/requests.log"); }

private:
    bool run(const QStringList& args)
    {
        QProcess p;
        p.setWorkingDirectory(dir.path());
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start("openssl", args);
        // waitForFinished() is also false when openssl cannot be started or runs past 60 s. The
        // merged channels put its error text into the failure message.
        if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
            ADD_FAILURE() << "openssl failed: " << p.readAll().toStdString();
            return false;
        }
        return true;
    }

    // Declared before process, so it is destroyed after it: the directory outlives the server that
    // uses it.
    QTemporaryDir dir;
    QProcess process;
    int httpsPort = 0;
    int httpPort = 0;
};

} // namespace updatetest
