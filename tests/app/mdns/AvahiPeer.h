// A real mDNS responder for the tests: avahi-daemon without D-Bus, run in
// the caller's network namespace (see MdnsNamespace.h) and in a private
// mount namespace, since its run and service directories are fixed paths.
#pragma once

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <signal.h>

#include <cstdio>

namespace mdnstest {

class AvahiPeer {
public:
    ~AvahiPeer()
    {
        if (process_.state() != QProcess::NotRunning) {
            process_.terminate();
            if (!process_.waitForFinished(10000)) {
                process_.kill();
                process_.waitForFinished();
            }
        }
        forwardLog();
    }

    static bool installed()
    {
        return !QStandardPaths::findExecutable("avahi-daemon", {"/usr/sbin", "/sbin"}).isEmpty() &&
               !QStandardPaths::findExecutable("unshare").isEmpty();
    }

    // Publishes host "qvtest.local." with one "_nvstream._tcp" instance
    // named `instance` on the given port. Empty result: started; otherwise
    // why it could not be.
    QString start(quint16 port, const QString& instance = QStringLiteral("QvHost"))
    {
        if (!dir_.isValid() || !QDir(dir_.path()).mkdir("services")) {
            return "no temporary directory";
        }
        if (!writeFile("avahi.conf", "[server]\nhost-name=qvtest\ndomain-name=local\nuse-ipv4=yes\nuse-ipv6=no\n"
                                     "enable-dbus=no\nratelimit-interval-usec=0\n"
                                     "[wide-area]\nenable-wide-area=no\n"
                                     "[publish]\npublish-hinfo=no\npublish-workstation=no\n") ||
            !writeFile("services/nv.service",
                       "<?xml version=\"1.0\" standalone='no'?>\n"
                       "<!DOCTYPE service-group SYSTEM \"avahi-service.dtd\">\n"
                       "<service-group><name>" + instance.toHtmlEscaped().toUtf8() + "</name><service><type>_nvstream._tcp</type><port>" +
                           QByteArray::number(port) + "</port></service></service-group>\n")) {
            return "cannot write the configuration";
        }
        const QString script = QString("mount -t tmpfs none /run && mount --bind '%1/services' /etc/avahi/services"
                                       " || exit 77; exec avahi-daemon -f '%1/avahi.conf' --no-drop-root"
                                       " --no-chroot --no-rlimits --no-proc-title")
                                   .arg(dir_.path());
        // Its log is read for the announcement and passed on to ours.
        process_.setProcessChannelMode(QProcess::SeparateChannels);
        process_.start("unshare", {"-m", "sh", "-c", script});
        if (!process_.waitForStarted()) {
            return "unshare did not start";
        }
        if (process_.waitForFinished(300)) {
            return process_.exitCode() == 77 ? "no private mount namespace allowed here" : "avahi-daemon exited";
        }
        return QString();
    }

    // Waits until avahi has probed the name and announced the instance: a
    // browser that queries before then may wait for its next query. False
    // at the limit or when the daemon ended.
    bool waitEstablished(int limitMs)
    {
        QElapsedTimer elapsed;
        elapsed.start();
        while (!log_.contains("successfully established")) {
            if (elapsed.elapsed() > limitMs || process_.state() == QProcess::NotRunning) {
                return false;
            }
            process_.waitForReadyRead(100);
            forwardLog();
        }
        return true;
    }

    // Withdraws the instance; avahi notices the file's removal (and the
    // reload signal) and sends goodbyes.
    bool withdraw()
    {
        return QFile::remove(dir_.filePath("services/nv.service")) &&
               ::kill(static_cast<pid_t>(process_.processId()), SIGHUP) == 0;
    }

private:
    void forwardLog()
    {
        const QByteArray chunk = process_.readAllStandardError();
        if (!chunk.isEmpty()) {
            log_ += chunk;
            std::fwrite(chunk.constData(), 1, static_cast<size_t>(chunk.size()), stderr);
        }
    }

    bool writeFile(const QString& name, const QByteArray& data)
    {
        QFile file(dir_.filePath(name));
        return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
    }

    QTemporaryDir dir_;
    QProcess process_;
    QByteArray log_;
};

} // namespace mdnstest
